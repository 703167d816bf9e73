#!/usr/bin/env bash
# Builds promtool from the Prometheus Go module (pinned in cli/go.mod and
# cli/go.sum beside this script) into
#   $HALCYRA_TEST_CACHE/bin/promtool-<version>
# under the same rules as ../helm/build.sh: HALCYRA_TEST_CACHE defaults to
# /var/cache/halcyra-test, the Go module and build caches live under it, and
# nothing is done when the binary is already there. Debian's promtool is
# built without Kubernetes service discovery and refuses
# kubernetes_sd_configs, so the generated Prometheus configuration is checked
# with this one.
#
# The last line of stdout is machine readable:
#   PROMTOOL=<path>
# With no go command, or when the module cannot be built, it prints a loud
# SKIPPED line and exits 0.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

PROM_VERSION="$(awk '$1 == "github.com/prometheus/prometheus" && $2 ~ /^v/ { print $2; exit }' "$here/cli/go.mod")"
if [[ -z "$PROM_VERSION" ]]; then
  echo "promtool: cannot read the pinned version from cli/go.mod" >&2
  exit 1
fi
cache="${HALCYRA_TEST_CACHE:-/var/cache/halcyra-test}"
bin_dir="$cache/bin"
PROMTOOL_BIN="$bin_dir/promtool-$PROM_VERSION"

# shellcheck source=../go-env.sh
source "$here/../go-env.sh"
skip() {
  skip_peer_build "$1" "promtool $PROM_VERSION cannot be built, so the check" \
    "of the generated prometheus.yml will be skipped."
}
find_go || skip "no go command"
mkdir -p "$bin_dir"
lock_peer_build "$cache/promtool-build.lock"

if [[ -x "$PROMTOOL_BIN" ]]; then
  echo "promtool: $PROM_VERSION already built in $bin_dir (build took 0 s)"
  echo "PROMTOOL=$PROMTOOL_BIN"
  exit 0
fi

go_build_env "$cache"
jobs="${HALCYRA_GO_JOBS:-2}"

echo "promtool: building $PROM_VERSION with $("$go_cmd" version) (-p $jobs)"
start=$(date +%s)
tmp="$PROMTOOL_BIN.tmp.$$"
if ! (cd "$here/cli" && "$go_cmd" build -p "$jobs" -trimpath -ldflags "-s -w" -o "$tmp" \
        github.com/prometheus/prometheus/cmd/promtool); then
  rm -f "$tmp"
  skip "go build failed"
fi
mv -f "$tmp" "$PROMTOOL_BIN"
echo "promtool: built $PROMTOOL_BIN in $(( $(date +%s) - start )) s"
echo "PROMTOOL=$PROMTOOL_BIN"

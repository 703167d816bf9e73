#!/usr/bin/env bash
# Builds the real helm CLI from its Go module (pinned in cli/go.mod and
# cli/go.sum beside this script) into
#   $HALCYRA_TEST_CACHE/bin/helm-<version>
# under the same rules as ../real-apiserver/build.sh: HALCYRA_TEST_CACHE
# defaults to /var/cache/halcyra-test, the Go module and build caches live
# under it, and nothing is done when the binary is already there.
#
# The last line of stdout is machine readable:
#   HELM=<path>
# With no go command at all it prints a loud SKIPPED line and exits 0.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

HELM_VERSION="$(awk '$1 == "helm.sh/helm/v3" && $2 ~ /^v/ { print $2; exit }' "$here/cli/go.mod")"
if [[ -z "$HELM_VERSION" ]]; then
  echo "helm: cannot read the pinned version from cli/go.mod" >&2
  exit 1
fi
cache="${HALCYRA_TEST_CACHE:-/var/cache/halcyra-test}"
bin_dir="$cache/bin"
HELM_BIN="$bin_dir/helm-$HELM_VERSION"

# shellcheck source=../go-env.sh
source "$here/../go-env.sh"
find_go || skip_peer_build "no go command" "the real helm CLI cannot be built, so the" \
  "Helm tests against the real API server will be skipped."
mkdir -p "$bin_dir"
lock_peer_build "$cache/helm-build.lock"

if [[ -x "$HELM_BIN" ]]; then
  echo "helm: $HELM_VERSION already built in $bin_dir (build took 0 s)"
  echo "HELM=$HELM_BIN"
  exit 0
fi

go_build_env "$cache"

echo "helm: building $HELM_VERSION with $("$go_cmd" version) (-p $jobs)"
start=$(date +%s)
tmp="$HELM_BIN.tmp.$$"
ldflags="-s -w -X helm.sh/helm/v3/internal/version.version=$HELM_VERSION"
(cd "$here/cli" && "$go_cmd" build -p "$jobs" -trimpath -ldflags "$ldflags" -o "$tmp" helm.sh/helm/v3/cmd/helm)
mv -f "$tmp" "$HELM_BIN"
echo "helm: built $HELM_BIN in $(( $(date +%s) - start )) s"
"$HELM_BIN" version --short | sed 's/^/helm: /'
echo "HELM=$HELM_BIN"

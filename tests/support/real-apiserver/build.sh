#!/usr/bin/env bash
# Builds the real kube-apiserver and etcd from their Go modules (pinned in
# kube-apiserver/go.mod and etcd/go.mod beside this script) into
#   $HALCYRA_TEST_CACHE/bin/kube-apiserver-<version>
#   $HALCYRA_TEST_CACHE/bin/etcd-<version>
# HALCYRA_TEST_CACHE defaults to /var/cache/halcyra-test; the Go module and
# build caches live under it too, so a test that points HOME elsewhere finds
# them all the same. Does nothing when both binaries are already there.
#
# The last two lines of stdout are machine readable:
#   KUBE_APISERVER=<path>
#   ETCD=<path>
# With no go command at all it prints a loud SKIPPED line and exits 0.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"

# shellcheck source=../go-env.sh
source "$here/../go-env.sh"
find_go || skip_peer_build "no go command" "the real kube-apiserver and etcd cannot be" \
  "built, so the real API server tests will be skipped."
mkdir -p "$REAL_APISERVER_BIN_DIR"
lock_peer_build "$REAL_APISERVER_CACHE/build.lock"

report() {
  echo "KUBE_APISERVER=$KUBE_APISERVER_BIN"
  echo "ETCD=$ETCD_BIN"
}

if [[ -x "$KUBE_APISERVER_BIN" && -x "$ETCD_BIN" ]]; then
  echo "real-apiserver: kube-apiserver $KUBE_VERSION and etcd $ETCD_VERSION already built in $REAL_APISERVER_BIN_DIR (build took 0 s)"
  report
  exit 0
fi

go_build_env "$REAL_APISERVER_CACHE"

echo "real-apiserver: building kube-apiserver $KUBE_VERSION and etcd $ETCD_VERSION with $("$go_cmd" version) (-p $jobs)"
echo "real-apiserver: caches under $REAL_APISERVER_CACHE"
start=$(date +%s)

build_one() { # dir output [go build args...]
  local dir="$1" out="$2"
  shift 2
  local t0 tmp
  t0=$(date +%s)
  tmp="$out.tmp.$$"
  (cd "$here/$dir" && "$go_cmd" build -p "$jobs" -o "$tmp" "$@" .)
  mv -f "$tmp" "$out"
  echo "real-apiserver: built $out in $(( $(date +%s) - t0 )) s"
}

if [[ ! -x "$ETCD_BIN" ]]; then
  build_one etcd "$ETCD_BIN" -trimpath -ldflags "-s -w"
fi

if [[ ! -x "$KUBE_APISERVER_BIN" ]]; then
  # The same version stamps the upstream release build sets, so /version
  # answers as the release does.
  major="${KUBE_VERSION#v}"; major="${major%%.*}"
  minor="${KUBE_VERSION#v*.}"; minor="${minor%%.*}"
  ldflags="-s -w"
  for pkg in k8s.io/client-go/pkg/version k8s.io/component-base/version; do
    ldflags+=" -X '$pkg.gitVersion=$KUBE_VERSION'"
    ldflags+=" -X '$pkg.gitMajor=$major' -X '$pkg.gitMinor=$minor'"
    ldflags+=" -X '$pkg.gitTreeState=archive'"
    ldflags+=" -X '$pkg.buildDate=$(date -u +%Y-%m-%dT%H:%M:%SZ)'"
  done
  build_one kube-apiserver "$KUBE_APISERVER_BIN" -trimpath -ldflags "$ldflags"
fi

echo "real-apiserver: build took $(( $(date +%s) - start )) s"
"$ETCD_BIN" --version | head -1 | sed 's/^/real-apiserver: /'
"$KUBE_APISERVER_BIN" --version | sed 's/^/real-apiserver: /'
report

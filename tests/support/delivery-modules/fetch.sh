#!/usr/bin/env bash
# Downloads the Go modules whose files the delivery-tool tests read, into the
# test cache's module cache (HALCYRA_TEST_CACHE, default
# /var/cache/halcyra-test, as ../real-apiserver/build.sh has it):
#   github.com/argoproj/argo-cd/v3     manifests/crds/{application,applicationset,appproject}-crd.yaml
#                                      and assets/swagger.json (the fake Argo CD server's shapes)
#   github.com/crossplane/crossplane/v2 cluster/crds/*.yaml and cluster/charts/crossplane
# Nothing is built and nothing is done when both are there already. Go
# checks each download against the checksum database.
#
# The last two lines of stdout are machine readable:
#   ARGOCD_MODULE=<dir>
#   CROSSPLANE_MODULE=<dir>
# With no go command, or when a download fails (no network), it prints a
# loud SKIPPED line and exits 0; the tests that need the files then skip.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

ARGOCD_MODULE="github.com/argoproj/argo-cd/v3"
ARGOCD_VERSION="v3.5.8"  # the newest whose go.mod the machine's Go accepts
CROSSPLANE_MODULE="github.com/crossplane/crossplane/v2"
CROSSPLANE_VERSION="v2.4.3"
# Crossplane's go.mod asks for a newer Go than the machine's: its download
# alone runs under this toolchain (itself a module from the Go proxy).
CROSSPLANE_TOOLCHAIN="go1.27.3"

cache="${HALCYRA_TEST_CACHE:-/var/cache/halcyra-test}"

# shellcheck source=../go-env.sh
source "$here/../go-env.sh"
skip() {
  skip_peer_build "$1" "the Argo CD and Crossplane definitions cannot be" \
    "fetched, so the tests that read them will be skipped."
}
find_go || skip "no go command"
go_build_env "$cache"
# `go mod download` of a module at a version runs outside any module.
export GOFLAGS=""
mkdir -p "$GOMODCACHE"

lock_peer_build "$cache/delivery-modules.lock"

module_dir() {  # module version -> its folder in the module cache
  local escaped
  escaped="$(printf '%s' "$1" | sed -E 's/([A-Z])/!\L\1/g')"
  printf '%s/%s@%s' "$GOMODCACHE" "$escaped" "$2"
}

fetch() {  # module version toolchain
  local dir
  dir="$(module_dir "$1" "$2")"
  if [[ -d "$dir" ]]; then
    echo "delivery-modules: $1@$2 already in the module cache" >&2
    return 0
  fi
  echo "delivery-modules: downloading $1@$2" >&2
  (cd "$(mktemp -d)" && GOTOOLCHAIN="$3" "$go_cmd" mod download -x "$1@$2" >&2) || return 1
}

fetch "$ARGOCD_MODULE" "$ARGOCD_VERSION" local || skip "download of $ARGOCD_MODULE@$ARGOCD_VERSION failed"
fetch "$CROSSPLANE_MODULE" "$CROSSPLANE_VERSION" "$CROSSPLANE_TOOLCHAIN" ||
  skip "download of $CROSSPLANE_MODULE@$CROSSPLANE_VERSION failed"

argocd_dir="$(module_dir "$ARGOCD_MODULE" "$ARGOCD_VERSION")"
crossplane_dir="$(module_dir "$CROSSPLANE_MODULE" "$CROSSPLANE_VERSION")"
for f in "$argocd_dir/manifests/crds/application-crd.yaml" "$argocd_dir/assets/swagger.json" \
         "$crossplane_dir/cluster/crds" "$crossplane_dir/cluster/charts/crossplane"; do
  [[ -e "$f" ]] || skip "$f is missing from the downloaded module"
done
echo "ARGOCD_MODULE=$argocd_dir"
echo "CROSSPLANE_MODULE=$crossplane_dir"

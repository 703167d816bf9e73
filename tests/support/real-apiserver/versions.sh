# Sourced by build.sh and start.sh: the pinned versions (read from the
# go.mod files, their one source) and where the binaries of those versions
# live.
_real_apiserver_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

_real_apiserver_pinned() { # go.mod module: the required version
  awk -v m="$2" '$1 == "require" && $2 == m { print $3; exit }
                 $1 == m && $3 !~ /^=>/ && $2 ~ /^v/ { print $2; exit }' "$1"
}
KUBE_VERSION="$(_real_apiserver_pinned "$_real_apiserver_dir/kube-apiserver/go.mod" k8s.io/kubernetes)"
ETCD_VERSION="$(_real_apiserver_pinned "$_real_apiserver_dir/etcd/go.mod" go.etcd.io/etcd/server/v3)"
if [[ -z "$KUBE_VERSION" || -z "$ETCD_VERSION" ]]; then
  echo "real-apiserver: cannot read the pinned versions from the go.mod files" >&2
  exit 1
fi

REAL_APISERVER_CACHE="${HALCYRA_TEST_CACHE:-/var/cache/halcyra-test}"
REAL_APISERVER_BIN_DIR="$REAL_APISERVER_CACHE/bin"
KUBE_APISERVER_BIN="$REAL_APISERVER_BIN_DIR/kube-apiserver-$KUBE_VERSION"
ETCD_BIN="$REAL_APISERVER_BIN_DIR/etcd-$ETCD_VERSION"

#!/usr/bin/env bash
# start.sh OUTDIR: runs the real etcd and kube-apiserver (built by build.sh)
# on loopback until SIGTERM, then stops both.
#
# Everything it makes goes under OUTDIR: certificates (OUTDIR/pki), the
# static token file, etcd's data dir, both logs, and, once /readyz answers
# ok:
#   OUTDIR/kubeconfig             admin (group system:masters), context "real"
#   OUTDIR/kubeconfig-restricted  user "restricted", no RBAC bindings
#   OUTDIR/endpoints.env          SERVER=, ETCD=, CA=, ADMIN_TOKEN=,
#                                 RESTRICTED_TOKEN=, KUBE_VERSION=, ETCD_VERSION=
# and prints the kubeconfig path as its first line on stdout.
#
# REAL_APISERVER_EXTRA_ARGS, when set, holds further kube-apiserver flags
# (split at blanks), e.g. "--watch-cache=false".
#
# With REAL_APISERVER_STOP_ON_EOF=1 it also stops when its standard input
# reaches end of file, so a test program that dies without stopping it does
# not leave servers behind (the test fixture holds a pipe for that).
#
# Exits non-zero when either server does not come up or dies early. Why it
# stops the servers (a signal, the end of its input, a server that exited on
# its own) it says on standard error.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 OUTDIR" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=versions.sh
source "$here/versions.sh"

out="$1"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
for bin in "$ETCD_BIN" "$KUBE_APISERVER_BIN"; do
  if [[ ! -x "$bin" ]]; then
    echo "real-apiserver: $bin is missing; run $here/build.sh first" >&2
    exit 1
  fi
done

etcd_pid=""
api_pid=""
eof_pid=""
stopping=0

stop_all() {
  stopping=1
  trap - TERM INT HUP
  if [[ -n "$eof_pid" ]]; then kill "$eof_pid" 2>/dev/null || true; fi
  # The API server first, so it does not log lost etcd connections.
  if [[ -n "$api_pid" ]]; then kill -TERM "$api_pid" 2>/dev/null || true; wait "$api_pid" 2>/dev/null || true; fi
  if [[ -n "$etcd_pid" ]]; then kill -TERM "$etcd_pid" 2>/dev/null || true; wait "$etcd_pid" 2>/dev/null || true; fi
  rm -rf "$out/etcd-data"
}
# A line on standard error (the test fixture shows it with a failure),
# written by a subshell: with its reader gone (the test program died) the
# SIGPIPE ends that subshell, not this script before it stops the servers.
say() {
  (echo "real-apiserver: $*" >&2) || true
}
on_signal() { # NAME
  say "SIG$1 received: stopping both servers"
  stop_all
  exit 0
}
for sig in TERM INT HUP; do
  # shellcheck disable=SC2064  # the name is fixed now, on purpose
  trap "on_signal $sig" "$sig"
done
trap 'if [[ $stopping == 0 ]]; then stop_all; fi' EXIT

fail() {
  echo "real-apiserver: $*" >&2
  for log in "$out/etcd.log" "$out/kube-apiserver.log"; do
    if [[ -s "$log" ]]; then
      echo "---- last lines of $log" >&2
      tail -n 25 "$log" >&2
    fi
  done
  exit 1
}

# A port the kernel has just handed out for 127.0.0.1 and released again.
# Another process may take it in between: the caller retries on a bind error.
free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# ---- certificates: a CA, a serving certificate, a service-account key pair
pki="$out/pki"
mkdir -p "$pki"
(
  cd "$pki"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -days 3 \
    -subj "/CN=halcyra-test-ca" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new "${ec[@]}" -keyout server.key -out server.csr \
    -subj "/CN=kube-apiserver" 2>/dev/null
  printf '%s\n' \
    "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" \
    "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc" \
    > server.ext
  openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
    -out server.crt -days 3 -extfile server.ext 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out sa.key 2>/dev/null
  openssl pkey -in sa.key -pubout -out sa.pub 2>/dev/null
) || fail "openssl could not make the certificates"
chmod 600 "$pki"/*.key

# ---- static tokens: an admin in system:masters and a user with no bindings
admin_token="$(openssl rand -hex 24)"
restricted_token="$(openssl rand -hex 24)"
umask_old="$(umask)"
umask 077
printf '%s\n' \
  "$admin_token,admin,admin-uid,\"system:masters\"" \
  "$restricted_token,restricted,restricted-uid" > "$pki/tokens.csv"
umask "$umask_old"

# ---- etcd
start_etcd() {
  etcd_port="$(free_port)"
  local peer_port
  peer_port="$(free_port)"
  rm -rf "$out/etcd-data"
  "$ETCD_BIN" \
    --name halcyra-test \
    --data-dir "$out/etcd-data" \
    --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "halcyra-test=http://127.0.0.1:$peer_port" \
    --unsafe-no-fsync \
    --log-level warn \
    </dev/null >"$out/etcd.log" 2>&1 &
  etcd_pid=$!
}

wait_etcd() {
  local i
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$etcd_pid" 2>/dev/null; then
      wait "$etcd_pid" 2>/dev/null || true
      etcd_pid=""
      return 1
    fi
    if curl -sf --max-time 1 "http://127.0.0.1:$etcd_port/health" 2>/dev/null | grep -q '"health":"true"'; then
      return 0
    fi
    sleep 0.05
  done
  fail "etcd did not become healthy within 15 s"
}

# Starts a server (start_fn) and waits until it serves (wait_fn); a start
# that lost its free port to another process in the meantime ("address
# already in use" in its log) is tried again, at most three times in all.
start_with_retries() { # name start_fn wait_fn log
  local attempt
  for attempt in 1 2 3; do
    "$2"
    if "$3"; then return 0; fi
    if ((attempt == 3)) || ! grep -q 'address already in use' "$4"; then
      fail "$1 exited during start-up"
    fi
  done
}

start_with_retries etcd start_etcd wait_etcd "$out/etcd.log"

# ---- kube-apiserver
start_api() {
  api_port="$(free_port)"
  "$KUBE_APISERVER_BIN" \
    --etcd-servers "http://127.0.0.1:$etcd_port" \
    --etcd-compaction-interval 24h \
    --bind-address 127.0.0.1 \
    --advertise-address 127.0.0.1 \
    --secure-port "$api_port" \
    --tls-cert-file "$pki/server.crt" \
    --tls-private-key-file "$pki/server.key" \
    --client-ca-file "$pki/ca.crt" \
    --token-auth-file "$pki/tokens.csv" \
    --authorization-mode RBAC \
    --service-account-issuer https://kubernetes.default.svc \
    --service-account-key-file "$pki/sa.pub" \
    --service-account-signing-key-file "$pki/sa.key" \
    --service-cluster-ip-range 10.96.0.0/16 \
    --endpoint-reconciler-type none \
    --disable-admission-plugins ServiceAccount \
    --enable-priority-and-fairness=false \
    --allow-privileged=true \
    --profiling=false \
    --cert-dir "$pki" \
    ${REAL_APISERVER_EXTRA_ARGS:-} \
    </dev/null >"$out/kube-apiserver.log" 2>&1 &
  api_pid=$!
}

wait_api() {
  local i body
  for ((i = 0; i < 1200; i++)); do
    if ! kill -0 "$api_pid" 2>/dev/null; then
      wait "$api_pid" 2>/dev/null || true
      api_pid=""
      return 1
    fi
    if ! kill -0 "$etcd_pid" 2>/dev/null; then
      fail "etcd exited while the API server was starting"
    fi
    body="$(curl -s --max-time 2 --cacert "$pki/ca.crt" \
      -H "Authorization: Bearer $admin_token" \
      "https://127.0.0.1:$api_port/readyz" 2>/dev/null || true)"
    if [[ "$body" == ok ]]; then
      return 0
    fi
    sleep 0.05
  done
  fail "kube-apiserver was not ready within 60 s"
}

start_with_retries kube-apiserver start_api wait_api "$out/kube-apiserver.log"

# ---- kubeconfigs and endpoints
server="https://127.0.0.1:$api_port"
ca_data="$(base64 -w0 <"$pki/ca.crt")"
write_kubeconfig() { # file user token
  local tmp="$1.tmp"
  umask 077
  cat >"$tmp" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: real
  cluster:
    server: $server
    certificate-authority-data: $ca_data
users:
- name: $2
  user:
    token: $3
contexts:
- name: real
  context:
    cluster: real
    user: $2
current-context: real
EOF
  umask "$umask_old"
  mv -f "$tmp" "$1"
}
write_kubeconfig "$out/kubeconfig-restricted" restricted "$restricted_token"
write_kubeconfig "$out/kubeconfig" admin "$admin_token"
umask 077
cat >"$out/endpoints.env.tmp" <<EOF
SERVER=$server
ETCD=http://127.0.0.1:$etcd_port
CA=$pki/ca.crt
ADMIN_TOKEN=$admin_token
RESTRICTED_TOKEN=$restricted_token
KUBE_VERSION=$KUBE_VERSION
ETCD_VERSION=$ETCD_VERSION
KUBE_APISERVER_PID=$api_pid
ETCD_PID=$etcd_pid
EOF
umask "$umask_old"
mv -f "$out/endpoints.env.tmp" "$out/endpoints.env"

if [[ "${REAL_APISERVER_STOP_ON_EOF:-}" == 1 ]]; then
  # On end of input: stop this script (its trap stops the servers) and the
  # servers themselves, in case this script was killed outright.
  # (An asynchronous command reads /dev/null unless told otherwise.)
  (
    while IFS= read -r _; do :; done
    say "standard input closed: stopping both servers"
    kill -TERM "$$" "$api_pid" "$etcd_pid" 2>/dev/null || true
  ) <&0 &
  eof_pid=$!
fi

echo "$out/kubeconfig"

# Run until a signal arrives (the trap stops both) or a server dies.
set +e
wait -n "$etcd_pid" "$api_pid"
status=$?
set -e
if [[ $stopping == 0 ]]; then
  say "a server exited on its own (status $status)"
  stop_all
  exit 1
fi

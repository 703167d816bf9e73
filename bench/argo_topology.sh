#!/usr/bin/env bash
# Runs bench_argo_topology against the real kube-apiserver: builds it and
# etcd when missing (tests/support/real-apiserver/build.sh, a no-op once
# cached), starts both on loopback with start.sh, runs the benchmark with
# the admin kubeconfig beside kubectl, and stops them. Without a go command
# it says so and does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
real="$here/../tests/support/real-apiserver"
build_out=$(bash "$real/build.sh")
if grep -q "SKIPPED: no go command" <<<"$build_out"; then
  echo "argo_topology: SKIPPED: no go command, so no real API server to read from"
  exit 0
fi
grep '^real-apiserver:' <<<"$build_out" || true
command -v kubectl >/dev/null || { echo "argo_topology: kubectl is missing: no anchor to compare with"; exit 1; }

out=$(mktemp -d /tmp/argo_topology.XXXXXX)
bash "$real/start.sh" "$out" >"$out/start.out" 2>"$out/start.err" &
server=$!
cleanup() {
  kill -TERM "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT
for ((i = 0; i < 1200; i++)); do
  if [[ -s "$out/start.out" ]]; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "argo_topology: the real API server did not start" >&2
    cat "$out/start.err" >&2
    exit 1
  fi
  sleep 0.1
done
kubeconfig=$(head -n 1 "$out/start.out")
[[ -f "$kubeconfig" ]] || { echo "argo_topology: no kubeconfig from start.sh" >&2; exit 1; }
grep -E '^(KUBE|ETCD)_VERSION=' "$out/endpoints.env" | sed 's/^/argo_topology: /'
"$prog" "$kubeconfig"

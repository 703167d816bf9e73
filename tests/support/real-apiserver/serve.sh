# Sourced, not run, by the benchmark scripts that need the real kube-apiserver
# (and the helm CLI): what each of them did alike before its own work.
#
#   real_apiserver_up NAME REASON
#     Builds kube-apiserver and etcd when missing (build.sh, a no-op once
#     cached), starts both on loopback with start.sh in a fresh folder under
#     /tmp, and waits for them. Sets `out` (that folder) and `kubeconfig` (the
#     admin kubeconfig), prints the versions as "NAME: KUBE_VERSION=..." lines
#     and stops the servers and removes the folder when the sourcing script
#     exits. Without a go command it prints "NAME: SKIPPED: no go command, so
#     REASON" and exits 0; when the servers do not start it exits 1.
#   helm_cli NAME
#     Builds the helm CLI when missing (../helm/build.sh), sets `helm` to it
#     and prints its version as "NAME: helm ..."; exits 1 without a binary.

_serve_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

real_apiserver_up() { # NAME REASON
  local name="$1" reason="$2" build_out i
  build_out=$(bash "$_serve_dir/build.sh")
  if grep -q "SKIPPED: no go command" <<<"$build_out"; then
    echo "$name: SKIPPED: no go command, so $reason"
    exit 0
  fi
  grep '^real-apiserver:' <<<"$build_out" || true
  out=$(mktemp -d "/tmp/$name.XXXXXX")
  bash "$_serve_dir/start.sh" "$out" >"$out/start.out" 2>"$out/start.err" &
  _serve_pid=$!
  trap _real_apiserver_down EXIT
  for ((i = 0; i < 1200; i++)); do
    if [[ -s "$out/start.out" ]]; then break; fi
    if ! kill -0 "$_serve_pid" 2>/dev/null; then
      echo "$name: the real API server did not start" >&2
      cat "$out/start.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  kubeconfig=$(head -n 1 "$out/start.out")
  [[ -f "$kubeconfig" ]] || { echo "$name: no kubeconfig from start.sh" >&2; exit 1; }
  grep -E '^(KUBE|ETCD)_VERSION=' "$out/endpoints.env" | sed "s/^/$name: /"
}

_real_apiserver_down() {
  kill -TERM "$_serve_pid" 2>/dev/null || true
  wait "$_serve_pid" 2>/dev/null || true
  rm -rf "$out"
}

helm_cli() { # NAME
  local name="$1" helm_out
  helm_out=$(bash "$_serve_dir/../helm/build.sh")
  helm=$(sed -n 's/^HELM=//p' <<<"$helm_out" | tail -n 1)
  [[ -x "$helm" ]] || { echo "$name: no helm binary: $helm_out" >&2; exit 1; }
  "$helm" version --short | sed "s/^/$name: helm /"
}

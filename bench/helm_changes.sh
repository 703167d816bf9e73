#!/usr/bin/env bash
# Runs bench_helm_changes against the real kube-apiserver: builds it, etcd
# and the helm CLI when missing (no-ops once cached), starts the servers on
# loopback, writes the chart of 100 objects, runs the benchmark and stops
# the servers. Without a go command it says so and does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
real="$here/../tests/support/real-apiserver"
build_out=$(bash "$real/build.sh")
if grep -q "SKIPPED: no go command" <<<"$build_out"; then
  echo "helm_changes: SKIPPED: no go command, so no real API server or helm"
  exit 0
fi
helm_out=$(bash "$here/../tests/support/helm/build.sh")
helm=$(sed -n 's/^HELM=//p' <<<"$helm_out" | tail -n 1)
[[ -x "$helm" ]] || { echo "helm_changes: no helm binary: $helm_out" >&2; exit 1; }

out=$(mktemp -d /tmp/helm_changes.XXXXXX)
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
    echo "helm_changes: the real API server did not start" >&2
    cat "$out/start.err" >&2
    exit 1
  fi
  sleep 0.1
done
kubeconfig=$(head -n 1 "$out/start.out")
[[ -f "$kubeconfig" ]] || { echo "helm_changes: no kubeconfig from start.sh" >&2; exit 1; }
grep -E '^(KUBE|ETCD)_VERSION=' "$out/endpoints.env" | sed 's/^/helm_changes: /'
"$helm" version --short | sed 's/^/helm_changes: helm /'

# The chart: 50 ConfigMaps and 50 ClusterIP Services, each naming the
# generation, so that a rollback patches every object.
export HOME="$out/home" KUBECONFIG="$kubeconfig"
chart="$out/chart"
mkdir -p "$chart/templates" "$HOME"
printf 'apiVersion: v2\nname: bench\nversion: 1.0.0\nappVersion: "1"\n' >"$chart/Chart.yaml"
printf 'generation: 1\n' >"$chart/values.yaml"
cat >"$chart/templates/objects.yaml" <<'YAML'
{{- range $i := until 50 }}
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: cm-{{ $i }}
  labels: {generation: "{{ $.Values.generation }}"}
data: {index: "{{ $i }}", generation: "{{ $.Values.generation }}"}
---
apiVersion: v1
kind: Service
metadata:
  name: svc-{{ $i }}
  labels: {generation: "{{ $.Values.generation }}"}
spec:
  selector: {app: "a{{ $i }}"}
  ports: [{name: http, port: 80, targetPort: {{ add 8000 $.Values.generation }}}]
{{- end }}
YAML
"$prog" "$kubeconfig" "$helm" "$chart"

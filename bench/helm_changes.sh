#!/usr/bin/env bash
# Runs bench_helm_changes against the real kube-apiserver: builds it, etcd
# and the helm CLI when missing (no-ops once cached), starts the servers on
# loopback, writes the chart of 100 objects, runs the benchmark and stops
# the servers. Without a go command it says so and does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/support/real-apiserver/serve.sh"
real_apiserver_up helm_changes "no real API server or helm"
helm_cli helm_changes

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

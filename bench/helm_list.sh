#!/usr/bin/env bash
# Runs bench_helm_list against the real kube-apiserver: builds it, etcd and
# the helm CLI when missing (no-ops once cached), starts the servers on
# loopback, makes the template release (3 revisions) with helm, runs the
# benchmark and stops the servers. Without a go command it says so and
# does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
real="$here/../tests/support/real-apiserver"
build_out=$(bash "$real/build.sh")
if grep -q "SKIPPED: no go command" <<<"$build_out"; then
  echo "helm_list: SKIPPED: no go command, so no real API server or helm"
  exit 0
fi
helm_out=$(bash "$here/../tests/support/helm/build.sh")
helm=$(sed -n 's/^HELM=//p' <<<"$helm_out" | tail -n 1)
[[ -x "$helm" ]] || { echo "helm_list: no helm binary: $helm_out" >&2; exit 1; }

out=$(mktemp -d /tmp/helm_list.XXXXXX)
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
    echo "helm_list: the real API server did not start" >&2
    cat "$out/start.err" >&2
    exit 1
  fi
  sleep 0.1
done
kubeconfig=$(head -n 1 "$out/start.out")
[[ -f "$kubeconfig" ]] || { echo "helm_list: no kubeconfig from start.sh" >&2; exit 1; }
grep -E '^(KUBE|ETCD)_VERSION=' "$out/endpoints.env" | sed 's/^/helm_list: /'
"$helm" version --short | sed 's/^/helm_list: helm /'

# The template: a small chart of a few objects, installed and upgraded twice.
export HOME="$out/home" KUBECONFIG="$kubeconfig"
chart="$out/chart"
mkdir -p "$chart/templates" "$HOME"
printf 'apiVersion: v2\nname: bench\nversion: 1.2.3\nappVersion: "4.5"\ndescription: bench chart\n' >"$chart/Chart.yaml"
printf 'replicas: 2\nimage: {repo: nginx, tag: "1.27"}\nlabels: {team: bench}\n' >"$chart/values.yaml"
for i in 1 2 3; do
  cat >"$chart/templates/cm$i.yaml" <<YAML
apiVersion: v1
kind: ConfigMap
metadata:
  name: {{ .Release.Name }}-cm$i
  labels: {{ toYaml .Values.labels | nindent 4 }}
data:
  image: "{{ .Values.image.repo }}:{{ .Values.image.tag }}"
  replicas: "{{ .Values.replicas }}"
YAML
done
"$helm" install template "$chart" -n default >/dev/null
"$helm" upgrade template "$chart" -n default --set replicas=3 >/dev/null
"$helm" upgrade template "$chart" -n default --set replicas=4 >/dev/null
"$prog" "$kubeconfig" "$helm"

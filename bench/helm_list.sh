#!/usr/bin/env bash
# Runs bench_helm_list against the real kube-apiserver: builds it, etcd and
# the helm CLI when missing (no-ops once cached), starts the servers on
# loopback, makes the template release (3 revisions) with helm, runs the
# benchmark and stops the servers. Without a go command it says so and
# does nothing.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/support/real-apiserver/serve.sh"
real_apiserver_up helm_list "no real API server or helm"
helm_cli helm_list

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

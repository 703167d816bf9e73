#!/usr/bin/env bash
# Writes the manifests of the row tables (rows_kinds_test.cpp) that kubectl
# builds itself, as `kubectl create --dry-run=client -o json` prints them.
# Kinds kubectl has no create command for are written by hand beside them
# (their files are not touched here), and so are
# Roles and ClusterRoles, whose create command asks a server for the resource. A Pod is the pod template of a Job
# (`kubectl run` needs a server even for a client-side dry run).
#
# Usage: tests/k8s/watcher/data/rows/make-fixtures.sh   (from anywhere)
set -euo pipefail
cd "$(dirname "$0")"
export HOME="$(mktemp -d)"   # no kubeconfig, no cache of the user's
trap 'rm -rf "$HOME"' EXIT
k() { kubectl create --dry-run=client -o json "$@"; }

k configmap settings -n shop --from-literal=mode=fast --from-literal=level=3 >configmap.json
k secret generic creds -n shop --from-literal=user=admin --from-literal=password=s3cret \
  --from-literal=token=t0k >secret.json
k secret docker-registry pull -n shop --docker-server=registry.example.com --docker-username=u \
  --docker-password=p >secret-docker.json
k deployment web -n shop --image=nginx:1.25 --replicas=3 --port=80 >deployment.json
k job migrate -n shop --image=busybox -- sh -c 'echo done' >job.json
k cronjob nightly -n shop --image=busybox --schedule='0 2 * * *' -- sh -c 'echo night' >cronjob.json
k service clusterip web -n shop --tcp=80:8080 >service.json
k service loadbalancer edge -n shop --tcp=443:8443 >service-lb.json
k serviceaccount builder -n shop >serviceaccount.json
k namespace shop >namespace.json
k ingress web -n shop --class=nginx --rule='shop.example.com/*=web:80' >ingress.json
k poddisruptionbudget web -n shop --selector=app=web --min-available=2 >poddisruptionbudget.json
k priorityclass critical --value=100000 --description='for the shop' --preemption-policy=Never >priorityclass.json
k rolebinding read-pods -n shop --role=reader --user=jane --serviceaccount=shop:builder >rolebinding.json
k clusterrolebinding view-nodes --clusterrole=viewer --group=ops >clusterrolebinding.json
jq '{kind: "Pod", apiVersion: "v1", metadata: (.spec.template.metadata + {name: "migrate-x7k2p", namespace: "shop"}),
     spec: .spec.template.spec}' job.json >pod.json

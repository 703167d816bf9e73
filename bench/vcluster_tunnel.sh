#!/usr/bin/env bash
# Runs bench_vcluster_tunnel. It starts the fake API server program of the
# same build folder (twice), so that one is built first when it is missing;
# and the real kube-apiserver of the test cache (built when missing, started
# and stopped by tests/support/real-apiserver/serve.sh), whose kubeconfig the
# benchmark takes for its real-server pair. Without a go command that pair
# is skipped and the rest runs.
set -euo pipefail
prog=$1
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$prog")/.." && pwd)
[ -x "$build/fake-apiserver" ] || cmake --build "$build" --target fake-apiserver -j3
if bash "$here/../tests/support/real-apiserver/build.sh" | grep -q "SKIPPED: no go command"; then
  echo "vcluster_tunnel: no go command, so the real-server pair is skipped"
  exec "$prog" 300 3
fi
source "$here/../tests/support/real-apiserver/serve.sh"
real_apiserver_up vcluster_tunnel "no real API server"
"$prog" 300 3 "$kubeconfig"

#!/usr/bin/env bash
# Runs bench_ws_broadcast with its reference: the Node.js `ws` package,
# installed by npm into a temporary folder (never into the product).
#   bash bench/ws_broadcast.sh BUILD/bench/bench_ws_broadcast [--quick]
set -euo pipefail
prog=${1:?usage: ws_broadcast.sh PATH/TO/bench_ws_broadcast [--quick]}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
ref=()
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if (cd "$tmp" && npm install --no-save --no-audit --no-fund --loglevel=error ws@8 >/dev/null); then
    export NODE_PATH="$tmp/node_modules"
    ref=(--ref "$here/ws_broadcast/ref_server.js")
  else
    echo "ws_broadcast: could not install the reference's ws package; running without it" >&2
  fi
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
status=0
"$prog" "${ref[@]}" "$@" || status=$?
exit $status

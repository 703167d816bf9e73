#!/usr/bin/env bash
# Runs bench_metrics_mimir. Its peer is Debian's Prometheus (and promtool),
# which scripts/install-deps.sh installs; curl is the reference.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-deps.sh"
exec "$1"

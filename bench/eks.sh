#!/usr/bin/env bash
# Runs bench_eks. Its peers and anchors are moto, boto3 and the AWS CLI in
# the python3 on PATH; without them the benchmark is skipped.
set -euo pipefail
prog=$1
if ! python3 -c 'import moto, boto3' 2>/dev/null || ! command -v aws >/dev/null; then
  echo "eks: moto, boto3 or the AWS CLI not found; skipped"
  exit 0
fi
exec "$prog"

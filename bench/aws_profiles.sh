#!/usr/bin/env bash
# Runs bench_aws_profiles. Its reference is botocore in the python3 on PATH
# (the one the AWS CLI uses); without it the benchmark is skipped.
set -euo pipefail
prog=$1
if ! python3 -c 'import botocore' 2>/dev/null; then
  echo "aws_profiles: botocore not found; skipped (pip install botocore)"
  exit 0
fi
exec "$prog"

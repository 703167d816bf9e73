#!/usr/bin/env bash
# Runs bench_search_index. Its Xapian anchor needs libxapian-dev, which only
# this benchmark links: installed here when missing, then the benchmark is
# configured and built again so that it links the anchor.
set -euo pipefail
prog=$1
shift || true
build=$(cd "$(dirname "$prog")/.." && pwd)
if ! dpkg-query -W -f='${Status}' libxapian-dev 2>/dev/null | grep -q 'install ok installed'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q libxapian-dev
  cmake "$build" >/dev/null
  cmake --build "$build" --target bench_search_index -j3
fi
exec "$prog" "$@"

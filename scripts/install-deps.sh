#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and CI need.
# Idempotent: packages already present are left alone, and apt-get is only
# called when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev
  libyaml-cpp-dev libsqlite3-dev libsqlitecpp-dev sqlite3
  libfmt-dev libgoogle-perftools-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libzip-dev zipcmp zipmerge ziptool
  libpugixml-dev
  python3-websockets curl
  # Test peer of the metrics providers: a real Prometheus, and promtool to
  # fill it with series of known rates.
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

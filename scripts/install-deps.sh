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
  libfmt-dev libgoogle-perftools-dev libre2-dev libcrypt-dev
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

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Python packages of the test peers, into the python3 on PATH (the one the
# tests run): Azure's own SDK drives our fake of Azure Resource Manager to
# check its wire shapes (tests/support/azure/check_fake_arm.py).
python_packages=(azure-identity==1.27.1 azure-mgmt-resource==23.4.0 azure-mgmt-containerservice==41.9.0)
if command -v python3 >/dev/null &&
   ! python3 -c "import azure.identity, azure.mgmt.resource, azure.mgmt.containerservice" 2>/dev/null; then
  echo "install-deps: installing ${python_packages[*]}"
  python3 -m pip install -q "${python_packages[@]}"
fi

# Google's own clients of GKE and Resource Manager, which drive our fakes of
# those APIs and of the OAuth token endpoint likewise
# (tests/support/gcp/check_fake_gcp.py).
gcp_packages=(google-cloud-container==2.67.0 google-cloud-resource-manager==1.19.0)
if command -v python3 >/dev/null &&
   ! python3 -c "import google.cloud.container_v1, google.cloud.resourcemanager_v3" 2>/dev/null; then
  echo "install-deps: installing ${gcp_packages[*]}"
  python3 -m pip install -q "${gcp_packages[@]}"
fi

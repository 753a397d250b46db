#!/usr/bin/env bash
# Installs every Debian package the build, tests and benchmarks need.
# Idempotent; returns at once when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libeigen3-dev libspdlog-dev libfmt-dev
  libfastrtps-dev libfastcdr-dev
  libtinyxml2-dev libyaml-cpp-dev
  liborocos-kdl-dev
  libssl-dev openssl
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev ngtcp2-client ngtcp2-server
  python3-dev python3-pytest pybind11-dev python3-matplotlib
  rt-tests iproute2 procps iputils-ping
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# ngtcp2-server enables a demonstration service on localhost:7777 where
# systemd runs; the tests start its program themselves when they need it.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now ngtcp2d.service >/dev/null 2>&1 || true
fi

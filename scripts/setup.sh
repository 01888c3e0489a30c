#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the service.
# Only missing packages are installed; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential g++ pkg-config meson ninja-build python3
  libglib2.0-dev libglib2.0-bin libjson-glib-dev
  libssl-dev openssl glib-networking
  googletest libgtest-dev libgmock-dev
  iproute2 nftables
)
if [ "${KUX_SETUP_EXTRA:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${KUX_SETUP_EXTRA})
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

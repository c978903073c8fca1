#!/usr/bin/env bash
# Installs what the build needs, only what is missing. Safe to run again and again.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang
    gcc-arm-none-eabi binutils-arm-none-eabi picolibc-arm-none-eabi libstdc++-arm-none-eabi-picolibc
    libgtest-dev libgmock-dev libbenchmark-dev
    libunicorn-dev libcli11-dev nlohmann-json3-dev
    libclang-rt-14-dev libfuzzer-14-dev
    pkg-config python3
    sigrok-cli tshark gdb-multiarch picocom
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    # tshark's package asks whether non-root users may capture; the tools here only read
    # capture files, so answer no before the question is asked.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Installs every Debian package the project needs, then configures and builds it.
#   ./setup.sh            packages + build (build/)
#   ./setup.sh --deps     packages only
# Safe to run again: packages already present are not reinstalled.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
    build-essential cmake pkg-config
    qtbase5-dev qtbase5-dev-tools
    libcurl4-openssl-dev libssl-dev openssl ca-certificates libpng-dev zlib1g-dev libarchive-dev liblzma-dev libproxy-dev libacl1-dev libexpat1-dev
    fonts-wqy-microhei
    libgtest-dev libgmock-dev libcpp-httplib-dev
    tinyproxy xvfb openbox xcompmgr xdotool x11-utils imagemagick 7zip
    python3-pil fonts-dejavu-core
    acl pkexec procps
    libxcb1-dev
    libarchive-tools curl time iproute2
    desktop-file-utils libglib2.0-bin xdg-utils python3-gi gtk-update-icon-cache
    clang libclang-rt-14-dev
    nginx
    libzstd-dev zstd mmdebstrap eatmydata
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "${1:-}" = "--deps" ] && exit 0

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"

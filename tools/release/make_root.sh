#!/bin/sh
# Makes a minimal Debian root with mmdebstrap, once: a root is remade only when
# its package list changed. The downloaded packages are kept per suite beside
# the roots, so a second root of the same suite downloads only what it adds.
#   make_root.sh ROOTS_DIR KIND...
# KIND: build          Debian 11 with what a release build needs
#       bullseye|bookworm|trixie   minbase + a desktop's base (what the
#                      portable executable may expect on a stock desktop)
set -eu
roots_dir=$1
shift
mirror=${VEXIL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
desktop_base="libc6 libstdc++6 libx11-6 libxcb1 libfontconfig1 libfreetype6 libglib2.0-0 zlib1g ca-certificates fonts-dejavu-core"
build_packages="build-essential cmake pkg-config ccache qtbase5-dev qtbase5-dev-tools libcurl4-openssl-dev libpng-dev
    zlib1g-dev libarchive-dev liblzma-dev libacl1-dev libexpat1-dev libzstd-dev zstd ca-certificates icu-devtools libssl-dev"
mkdir -p "$roots_dir"

for kind in "$@"; do
    case $kind in
        build) suite=bullseye; name=bullseye-build; packages=$build_packages ;;
        bullseye|bookworm|trixie) suite=$kind; name=$kind; packages=$desktop_base ;;
        *) echo "make_root.sh: unknown root $kind" >&2; exit 2 ;;
    esac
    root=$roots_dir/$name
    stamp="$suite $mirror $(echo $packages)"
    if [ -d "$root" ] && [ "$(cat "$root.stamp" 2>/dev/null)" = "$stamp" ]; then
        continue
    fi
    rm -rf "$root" "$root.stamp"
    cache=$roots_dir/cache-$suite
    mkdir -p "$cache"
    started=$(date +%s)
    # eatmydata: nothing in a throw-away root needs to reach the disk at once.
    mmdebstrap --variant=minbase --quiet \
        --aptopt='APT::Install-Recommends "false"' \
        --include="$(echo $packages | tr ' ' ',')" \
        --hook-dir=/usr/share/mmdebstrap/hooks/eatmydata \
        --skip=download/empty --skip=essential/unlink \
        --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
        --setup-hook="sync-in '$cache' /var/cache/apt/archives/" \
        --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
        --customize-hook='rm -f "$1"/var/cache/apt/archives/*.deb' \
        "$suite" "$root" "$mirror"
    echo "$stamp" > "$root.stamp"
    echo "make_root.sh: $name made in $(( $(date +%s) - started )) s"
done

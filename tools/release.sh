#!/usr/bin/env bash
# Builds the portable vexil: one file that starts on stock Linux desktops.
#
#   tools/release.sh [--out DIR] [--roots DIR] [-- CMAKE_ARGS...]
#
# The build runs in a Debian 11 root made with mmdebstrap (so every symbol the
# executable and its packed runtime need from the C library is at most
# glibc 2.31), and the libraries the installer library needs beyond a
# desktop's base (Qt, the xcb platform plugin and its libraries, ICU, libcurl
# and its TLS library, libarchive, ...) are packed into the executable
# (tools/release/pack_runtime.sh). CMAKE_ARGS set the release's build settings,
# e.g. -DVEXIL_SERVER_BASE_URL=https://products.example.com and
# -DVEXIL_SIGNING_CONSTANT=...; without them the development defaults hold.
# Writes DIR/vexil (default build/release) and DIR/build_settings.ini. Needs
# root (for the build root's chroot), mmdebstrap and zstd.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out_dir=$source_dir/build/release
roots_dir=${VEXIL_ROOTS_DIR:-$source_dir/build/roots}
cmake_args=()
while [ $# -gt 0 ]; do
    case $1 in
        --out) out_dir=$2; shift 2 ;;
        --roots) roots_dir=$2; shift 2 ;;
        --) shift; cmake_args=("$@"); break ;;
        -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) echo "release.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" -eq 0 ] || { echo "release.sh: run it as root (the build root is entered with chroot)" >&2; exit 1; }

"$source_dir/tools/release/make_root.sh" "$roots_dir" build
root=$roots_dir/bullseye-build

# The source is bound into the root in a mount namespace of this script's
# own, so nothing stays mounted when it ends, however it ends.
build_in_root() {
    unshare -m --propagation private sh -euc '
        root=$1; source_dir=$2; shift 2
        mkdir -p "$root/src"
        mount --bind "$source_dir" "$root/src"
        mount -t proc proc "$root/proc"
        exec chroot "$root" env -i PATH=/usr/lib/ccache:/usr/bin:/bin:/usr/sbin CCACHE_DIR=/src/build/portable-ccache "$@"
    ' sh "$root" "$source_dir" "$@"
}

# Debian 11's CMake cannot read JSON: the launcher's language tables are
# written here, by this machine's CMake.
mkdir -p "$source_dir/build/portable"
cmake -DOUTPUT="$source_dir/build/portable/language_tables.cpp" -P "$source_dir/tools/release/write_language_tables.cmake"
build_dir=/src/build/portable
build_in_root cmake -S /src -B $build_dir -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVEXIL_PUBLISHER_TOOLS=OFF -DVEXIL_PACKED_RUNTIME= -DVEXIL_LANGUAGE_TABLES=$build_dir/language_tables.cpp \
    "${cmake_args[@]}"
build_in_root cmake --build $build_dir -j"$(nproc)" --target vexil_installer_image
# Packed anew only when the libraries the installer library asks for or the
# packing rules changed (zstd -19 takes minutes).
host_build=$source_dir/build/portable
runtime=$host_build/runtime.tar.zst
needs=$(readelf -d "$host_build/app/vexil_installer.image" | grep NEEDED; cat "$source_dir/tools/release/pack_runtime.sh" \
    "$source_dir/tools/release/desktop_base.txt")
if [ ! -f "$runtime" ] || [ "$(cat "$runtime.needs" 2>/dev/null)" != "$needs" ]; then
    build_in_root bash /src/tools/release/pack_runtime.sh $build_dir/app/vexil_installer.image $build_dir/runtime.tar.zst
    printf '%s\n' "$needs" > "$runtime.needs"
fi
build_in_root cmake -S /src -B $build_dir -DVEXIL_PACKED_RUNTIME=$build_dir/runtime.tar.zst
build_in_root cmake --build $build_dir -j"$(nproc)" --target vexil

mkdir -p "$out_dir"
strip --strip-all -o "$out_dir/vexil.new" "$host_build/app/vexil"
mv "$out_dir/vexil.new" "$out_dir/vexil"
cp "$host_build/build_settings.ini" "$out_dir/build_settings.ini"

# Every C library symbol the launcher and the installer library use is from
# glibc 2.31 or older.
newest=$( { objdump -T "$out_dir/vexil"; objdump -T "$host_build/app/vexil_installer.image"; } |
    grep -o 'GLIBC_2\.[0-9.]*[0-9]' | sort -V -u | tail -n 1)
if [ "$(printf '%s\n' "$newest" GLIBC_2.31 | sort -V | tail -n 1)" != GLIBC_2.31 ]; then
    echo "release.sh: the executable needs $newest, newer than glibc 2.31" >&2
    exit 1
fi
echo "release.sh: $out_dir/vexil ($(stat -c %s "$out_dir/vexil") bytes; newest C library symbol $newest)"

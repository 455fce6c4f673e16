#!/usr/bin/env bash
# Makes what the root tests need, once per build tree: the portable vexil
# (tools/release.sh, in the Debian 11 build root), the sample product built in
# that root (so that it runs on every root), and the three test roots, made
# while the release build compiles. Exit 77 (skipped) without root or mmdebstrap.
#   prepare_roots.sh SOURCE_DIR ROOTS_DIR RELEASE_DIR PUBLIC_KEY
# PUBLIC_KEY: the publisher key of this build, so that the portable vexil
# accepts what this build's vexil-pack signs.
set -euo pipefail
source_dir=$1 roots_dir=$2 release_dir=$3 public_key=$4
if [ "$(id -u)" -ne 0 ] || ! command -v mmdebstrap > /dev/null; then
    echo "the root tests need root and mmdebstrap (./setup.sh installs it)"
    exit 77
fi
started=$(date +%s)
mkdir -p "$roots_dir"
# The downloads dominate: the three roots are made side by side.
roots_pids=()
for suite in bullseye bookworm trixie; do
    "$source_dir/tools/release/make_root.sh" "$roots_dir" $suite > "$roots_dir/$suite.log" 2>&1 &
    roots_pids+=($!)
done
VEXIL_ROOTS_DIR=$roots_dir "$source_dir/tools/release.sh" --out "$release_dir" -- \
    -DVEXIL_PUBLISHER_PUBLIC_KEY="$public_key"

# The sample product, one copy per version, built by Debian 11's compiler.
root=$roots_dir/bullseye-build
for version in 1.0.0 1.0.1; do
    mkdir -p "$root/tmp/sample" "$release_dir/sample/$version"
    cp "$source_dir/tools/sample_product/sample_product.cpp" "$root/tmp/sample/"
    chroot "$root" g++ -std=c++17 -O2 -shared -fPIC -fvisibility=hidden -DVEXIL_SAMPLE_VERSION="\"$version\"" \
        -Wl,--enable-new-dtags,-rpath,'$ORIGIN' -o /tmp/sample/libvexilapp.so /tmp/sample/sample_product.cpp -ldl -pthread
    mv "$root/tmp/sample/libvexilapp.so" "$release_dir/sample/$version/"
done
rm -rf "$root/tmp/sample"

for pid in "${roots_pids[@]}"; do
    wait "$pid" || { cat "$roots_dir"/{bullseye,bookworm,trixie}.log >&2; exit 1; }
done
cat "$roots_dir"/{bullseye,bookworm,trixie}.log | grep 'made in' || true
echo "prepare_roots.sh: ready in $(( $(date +%s) - started )) s"

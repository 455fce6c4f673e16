#!/usr/bin/env bash
# Packs the runtime of a portable build: every shared library the installer
# library and its Qt plugins need that a desktop's base does not bring, and the
# plugins themselves, as a zstd-compressed tar (see platform/packed_runtime.h).
# Runs inside the build root, where the libraries are those the build linked.
#   pack_runtime.sh INSTALLER_LIBRARY OUTPUT.tar.zst
# The desktop base is desktop_base.txt beside this script: libraries every
# supported system has under the same name (the root tests check that each
# of their systems has them all). A base library is taken from the system,
# and so are the libraries it needs: nothing packed stands in for them.
set -euo pipefail
installer=$1
output=$2
base_list=$(dirname "$0")/desktop_base.txt
plugin_dir=$(dirname "$(find /usr/lib -path '*/qt5/plugins/platforms/libqxcb.so' | head -n 1)")/..
plugins="platforms/libqxcb.so platforminputcontexts/libcomposeplatforminputcontextplugin.so"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v '^#' "$base_list" | awk 'NF { print $1 }' | sort -u > "$work/base"
[ -f "$installer" ] || { echo "pack_runtime: $installer is missing" >&2; exit 1; }

# Where this root has each library, by the name it is asked for.
for file in "$installer" $(for p in $plugins; do echo "$plugin_dir/$p"; done); do
    if ldd "$file" | grep -q 'not found'; then
        echo "pack_runtime: $file needs a library this root lacks" >&2
        ldd "$file" >&2
        exit 1
    fi
    ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }'
done | sort -u > "$work/found"

# The libraries needed beyond the base, following needs from the installer
# library and the plugins but never through a base library.
needed_by() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
declare -A packed=()
queue=("$installer")
for p in $plugins; do queue+=("$plugin_dir/$p"); done
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(needed_by "$file"); do
        if grep -qx "$name" "$work/base" || [ -n "${packed[$name]:-}" ]; then
            continue
        fi
        path=$(awk -v n="$name" '$1 == n { print $2; exit }' "$work/found")
        [ -n "$path" ] || { echo "pack_runtime: no $name in this root" >&2; exit 1; }
        packed[$name]=$path
        queue+=("$path")
    done
done
for name in "${!packed[@]}"; do echo "$name ${packed[$name]}"; done | sort > "$work/packed"

mkdir -p "$work/runtime/lib" "$work/runtime/plugins"
while read -r name path; do
    cp -L "$path" "$work/runtime/lib/$name"
done < "$work/packed"
for p in $plugins; do
    mkdir -p "$work/runtime/plugins/$(dirname "$p")"
    cp -L "$plugin_dir/$p" "$work/runtime/plugins/$p"
done

# Load order: every library after the packed libraries it needs.
while read -r name path; do
    echo "$name $name"
    readelf -d "$work/runtime/lib/$name" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r needed; do
        if [ -f "$work/runtime/lib/$needed" ]; then echo "$needed $name"; fi
    done
done < "$work/packed" | tsort > "$work/order"

cd "$work/runtime"
{
    while read -r name; do echo "lib $(stat -c %s "lib/$name") lib/$name"; done < "$work/order"
    for p in $plugins; do echo "file $(stat -c %s "plugins/$p") plugins/$p"; done
} > runtime.list
tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime=@0 --sort=name -cf "$work/runtime.tar" \
    runtime.list lib plugins
zstd -q -19 -T0 -f "$work/runtime.tar" -o "$output"
echo "pack_runtime: $(wc -l < runtime.list) files, $(du -sb . | cut -f1) bytes, packed $(stat -c %s "$output") bytes"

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
# ICU's data library holds every locale's names, calendars, time zones, units,
# collations and the like (28 MB); Qt asks ICU only for character set
# converters, collation (QCollator: the folder dialog's sorting) and, for
# time zone names, calendars, which fall back to plain names without data. The
# packed copy keeps the converters, the core tables and what the two languages
# of the window need (root, English and Chinese locales and collations).
icu_data=$(cd "$work/runtime/lib" && ls libicudata.so.* 2>/dev/null || true)
if [ -n "$icu_data" ]; then
    library=$work/runtime/lib/$icu_data
    symbol=$(nm -D --defined-only "$library" | awk '$3 ~ /^icudt[0-9]+_dat$/ { print $3 }')
    [ -n "$symbol" ] || { echo "pack_runtime: no data symbol in $icu_data" >&2; exit 1; }
    # The data's place in the file: its address less the address of the
    # section that holds it, plus the section's offset.
    read -r address size < <(nm -D -S --defined-only "$library" | awk -v s="$symbol" '$4 == s { print $1, $2 }')
    read -r section_address section_offset < <(readelf -SW "$library" |
        sed -n 's/.*\] \.rodata *PROGBITS *\([0-9a-f]*\) \([0-9a-f]*\).*/\1 \2/p')
    start=$(( 0x$address - 0x$section_address + 0x$section_offset ))
    # icupkg takes the items' prefix (e.g. icudt67l/) from the file's name,
    # and a list of items only from a file named *.txt.
    package=${symbol%_dat}l.dat
    mkdir -p "$work/icu-in" "$work/icu-out"
    dd if="$library" of="$work/icu-in/$package" iflag=skip_bytes,count_bytes skip=$start count=$((0x$size)) \
        bs=1M status=none
    keep='^(cnvalias\.icu|[^/]*\.cnv|[^/]*\.nrm|pool\.res|res_index\.res|(coll/)?(root|en|en_[A-Za-z0-9_]*|zh|zh_[A-Za-z0-9_]*|res_index)\.res|coll/ucadata\.icu)$'
    icupkg -l "$work/icu-in/$package" | grep -v -E "$keep" > "$work/icu-remove.txt"
    icupkg -r "$work/icu-remove.txt" "$work/icu-in/$package" "$work/icu-out/$package"
    # The same library, with the kept data under the same symbol.
    printf '.section .rodata\n.balign 16\n.globl %s\n.type %s, @object\n%s:\n.incbin "%s"\n.size %s, .-%s\n.section .note.GNU-stack,"",@progbits\n' \
        "$symbol" "$symbol" "$symbol" "$work/icu-out/$package" "$symbol" "$symbol" > "$work/icu.S"
    gcc -shared -nostdlib -Wl,-soname,"$icu_data" -o "$library" "$work/icu.S"
    echo "pack_runtime: ICU data $((0x$size)) bytes, kept $(stat -c %s "$work/icu-out/$package")"
fi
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

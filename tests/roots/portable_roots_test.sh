#!/usr/bin/env bash
# The portable vexil on minimal Debian systems (tools/release.sh makes it,
# tools/release/make_root.sh the roots): in a chroot of each root, sharing
# this machine's loopback, a silent install from vexil-server on 127.0.0.1, a
# launch of the installed product (which loads nothing of the packed runtime),
# an update and a launch of the new version, and a silent uninstall. In one
# root the install window on an Xvfb display bound into the root, compared
# with the same window on this machine; there, too, a start without a display
# and a start on a system that lacks a desktop library say what is missing.
#
#   portable_roots_test.sh ROOTS_DIR RELEASE_DIR SERVER PACK WINDOW_ROOT ROOT...
#
# RELEASE_DIR holds vexil, build_settings.ini and sample/<version>/libvexilapp.so.
set -euo pipefail
roots_dir=$1 release_dir=$2 server=$3 pack=$4 window_root=$5
shift 5
roots=("$@")
vexil=$release_dir/vexil
if [ "$(id -u)" -ne 0 ] || [ ! -x "$vexil" ]; then
    echo "the root tests need root and the release build (portable_roots_prepare)"
    exit 77
fi
first=1.0.0 next=1.0.1
failures=0
# The test's folder inside each root (and, for the window, on this machine).
t=/tmp/vexil-test

work=$(mktemp -d /tmp/vexil-roots.XXXXXX)
server_pid=
host_window=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
    for root in "${roots[@]}"; do rm -rf "${roots_dir:?}/$root"/tmp/vexil-{test,window}; done
    if [ -n "$host_window" ]; then rm -rf "$host_window"; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL [$1] $2" >&2; failures=$((failures + 1)); }
pass() { echo "ok   [$1] $2"; }

# Runs a command in the root with a clean environment and the test's home.
# /proc is mounted as on any running system, in a mount namespace of its own
# so that nothing stays mounted. Every step replaces itself, so that started
# with & the job's process id is the command's own (the function runs in a
# child of its own then; run in the foreground it would replace this script,
# which in_root below keeps from happening).
root_command() {
    local root=$1
    shift
    exec unshare -m --propagation private bash -c '
        root=$1; shift
        mount -t proc proc "$root/proc"
        exec chroot "$root" "$@"' sh "$roots_dir/$root" env -i PATH=/usr/bin:/bin HOME=$t/home \
        LC_ALL=C.UTF-8 XDG_RUNTIME_DIR=$t/run "$@"
}

in_root() { (root_command "$@"); }

publish() {
    local version=$1 product=$work/product-$1
    mkdir -p "$product"
    cp "$release_dir/sample/$version/libvexilapp.so" "$vexil" "$product/"
    "$pack" --entry libvexilapp.so --function VexilMain "$product" "$version" "$work/tree" > /dev/null
}

# --- the product server, on a free port of 127.0.0.1 -------------------------
mkdir -p "$work/tree"
publish $first
"$server" --settings "$release_dir/build_settings.ini" --port 0 --hits "$work/hits.jsonl" --quiet "$work/tree" \
    > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '127.0.0.1:' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/server.out" | head -n 1 | cut -d: -f2)
[ -n "$port" ] || { cat "$work/server.out" >&2; echo "vexil-server did not start" >&2; exit 1; }
base=http://127.0.0.1:$port

prepare_root() {
    local dir=$roots_dir/$1$t
    rm -rf "$dir"
    mkdir -p "$dir/home" "$dir/run" "$dir/Downloads/vexil"
    chmod 700 "$dir/run"
    cp "$vexil" "$dir/Downloads/vexil/vexil"
    printf '[General]\nlang=en-US\ncheckUrl=%s\ndownloadPath=%s/vexil\nreportUrl=%s/ds/c/c.php\n' \
        "$base" "$base" "$base" > "$dir/Downloads/vexil/deploy.ini"
}

# Starts the installed product, waits for its report, and looks at the
# process's mappings: the launcher alone ran it.
launch_and_check() {
    local root=$1 version=$2 dir=$roots_dir/$1$t
    rm -f "$dir/report" "$dir/release"
    root_command "$root" $t/Downloads/vexil/vexil --out $t/report \
        --wait $t/release > "$dir/launch.out" 2>&1 &
    local pid=$!
    for _ in $(seq 300); do [ -s "$dir/report" ] && break; sleep 0.1; done
    local maps
    maps=$(grep -c -E 'Norlake/vexil/runtime-|libQt5|vexil-installer' "/proc/$pid/maps" 2>/dev/null || true)
    touch "$dir/release"
    wait "$pid" || true
    if grep -qx "version=$version" "$dir/report" 2>/dev/null; then
        pass "$root" "launch runs $version"
    else
        fail "$root" "launch of $version: $(cat "$dir/report" "$dir/launch.out" 2>/dev/null)"
    fi
    [ "${maps:-1}" = 0 ] && pass "$root" "the launch loaded nothing of the runtime" ||
        fail "$root" "the launch mapped the runtime or the installer library ($maps mappings)"
}

# --- install and launch in every root ----------------------------------------
desktop_base=$(dirname "$0")/../../tools/release/desktop_base.txt
for root in "${roots[@]}"; do
    missing=
    for name in $(grep -v '^#' "$desktop_base"); do
        found=
        for folder in usr/lib/x86_64-linux-gnu lib/x86_64-linux-gnu usr/lib64 lib64; do
            [ -e "$roots_dir/$root/$folder/$name" ] && found=1
        done
        [ -n "$found" ] || missing="$missing $name"
    done
    [ -z "$missing" ] && pass "$root" "has every library of the desktop base" ||
        fail "$root" "lacks libraries of the desktop base:$missing"
    prepare_root "$root"
    dir=$roots_dir/$root$t
    started=$(date +%s%N)
    if in_root "$root" $t/Downloads/vexil/vexil install --silent > "$dir/install.out" 2>&1; then
        pass "$root" "silent install ($(( ($(date +%s%N) - started) / 1000000 )) ms, runtime unpacked)"
    else
        fail "$root" "silent install: $(cat "$dir/install.out")"
        continue
    fi
    ls -d "$dir"/home/.cache/Norlake/vexil/runtime-* > /dev/null 2>&1 ||
        fail "$root" "no runtime folder in the user's cache"
    launch_and_check "$root" $first
done

# --- update, launch, uninstall --------------------------------------------------
publish $next
for root in "${roots[@]}"; do
    dir=$roots_dir/$root$t
    [ -f "$dir/Downloads/vexil/versions.ini" ] || continue
    if in_root "$root" $t/Downloads/vexil/vexil update -sourceVersion $first -destVersion $next \
        > "$dir/update.out" 2>&1 && [ -d "$dir/Downloads/vexil/$next" ]; then
        pass "$root" "update to $next"
    else
        fail "$root" "update: $(cat "$dir/update.out")"
    fi
    launch_and_check "$root" $next
    if in_root "$root" $t/Downloads/vexil/vexil uninstall --silent > "$dir/uninstall.out" 2>&1 &&
        [ ! -e "$dir/Downloads/vexil/versions.ini" ] && [ ! -e "$dir/Downloads/vexil/$next" ]; then
        pass "$root" "silent uninstall"
    else
        fail "$root" "uninstall: $(cat "$dir/uninstall.out"; ls "$dir/Downloads/vexil")"
    fi
done

# The uninstall ends in a copy of itself that removes the folder and holds the
# installer's instance lock until then; the starts below need that lock.
for _ in $(seq 600); do grep -q '@Global' /proc/net/unix || break; sleep 0.1; done

# --- the window, and what a person sees when it cannot be shown ----------------
# A folder of its own: the uninstall above may still be removing its folder.
t=/tmp/vexil-window
root=$window_root
dir=$roots_dir/$root$t
prepare_root "$root"
display=:$((40 + RANDOM % 200))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.out" 2>&1 &
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

# The window's picture once it is painted (two equal grabs in a row).
grab_window() {
    local pid=$1 out=$2 id=
    for _ in $(seq 300); do
        id=$(DISPLAY=$display xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -n 1) && [ -n "$id" ] && break
        sleep 0.1
    done
    [ -n "$id" ] || return 1
    local previous=
    for _ in $(seq 50); do
        sleep 0.3
        DISPLAY=$display import -window "$id" "$out" 2>/dev/null || continue
        local sum
        sum=$(md5sum < "$out")
        [ "$sum" = "$previous" ] && return 0
        previous=$sum
    done
    return 1
}

# In the root: the Xvfb socket bound in, in a mount namespace of its own.
# Started with & only (it replaces itself, as root_command does).
in_root_with_display() {
    exec unshare -m --propagation private bash -c '
        root=$1; shift
        mkdir -p "$root/tmp/.X11-unix"
        mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
        mount -t proc proc "$root/proc"
        exec chroot "$root" "$@"' sh "$roots_dir/$root" env -i PATH=/usr/bin:/bin HOME=$t/home \
        LC_ALL=C.UTF-8 XDG_RUNTIME_DIR=$t/run DISPLAY=$display "$@"
}

in_root_with_display $t/Downloads/vexil/vexil > "$dir/window.out" 2>&1 &
pid=$!
# unshare, bash, chroot and env each replace themselves: $pid is vexil.
if grab_window "$pid" "$work/root-window.png"; then
    pass "$root" "the install window is shown"
else
    fail "$root" "no install window: $(cat "$dir/window.out")"
fi
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true

# The same window on this machine, with a home at the same path.
host_home=$t/home
if [ ! -e $t ]; then
    host_window=$t
    mkdir -p $t/home $t/Downloads/vexil
    cp "$dir/Downloads/vexil/vexil" "$dir/Downloads/vexil/deploy.ini" $t/Downloads/vexil/
    env -i PATH=/usr/bin:/bin HOME=$host_home LC_ALL=C.UTF-8 DISPLAY=$display \
        $t/Downloads/vexil/vexil > "$work/host-window.out" 2>&1 &
    hpid=$!
    if grab_window $hpid "$work/host-window.png"; then
        difference=$(compare -metric AE -fuzz 8% "$work/root-window.png" "$work/host-window.png" null: 2>&1 || true)
        total=$(identify -format '%[fx:w*h]' "$work/host-window.png")
        if [ -n "$difference" ] && [ "${difference%%.*}" -le $((total / 100)) ] 2>/dev/null; then
            pass "$root" "the window matches this machine's ($difference of $total pixels differ)"
        else
            fail "$root" "the window differs from this machine's: $difference of $total pixels"
            cp "$work/root-window.png" "$work/host-window.png" "$roots_dir/" 2>/dev/null || true
        fi
    else
        fail host "no install window on this machine: $(cat "$work/host-window.out")"
    fi
    kill $hpid 2>/dev/null || true
    wait $hpid 2>/dev/null || true
    rm -rf $t
else
    echo "skip [host] $t is in use: the window is not compared"
fi

# No display at all: an interactive start says so and what to do.
in_root "$root" $t/Downloads/vexil/vexil > "$dir/nodisplay.out" 2>&1 || true
grep -q -- "--silent" "$dir/nodisplay.out" && grep -qi "display" "$dir/nodisplay.out" &&
    pass "$root" "a start without a display says so: $(head -n 1 "$dir/nodisplay.out")" ||
    fail "$root" "a start without a display: $(cat "$dir/nodisplay.out")"

# A system without fontconfig (an overlay of the root that lacks it): the
# installer cannot load; the message names the library and the package, on
# standard error and in a window on the display.
overlay=$work/overlay
mkdir -p "$overlay/upper" "$overlay/work" "$overlay/merged"
unshare -m --propagation private bash -c '
    lower=$1 overlay=$2 display=$3
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/merged"
    rm -f "$overlay"/merged/usr/lib/x86_64-linux-gnu/libfontconfig.so.1*
    mkdir -p "$overlay/merged/tmp/.X11-unix"
    mount --bind /tmp/.X11-unix "$overlay/merged/tmp/.X11-unix"
    mount -t proc proc "$overlay/merged/proc"
    exec chroot "$overlay/merged" env -i PATH=/usr/bin:/bin HOME=$4/home LC_ALL=C.UTF-8 \
        DISPLAY=$display $4/Downloads/vexil/vexil' sh "$roots_dir/$root" "$overlay" "$display" "$t" \
    > "$work/nolib.out" 2>&1 &
pid=$!
shown=
for _ in $(seq 100); do
    DISPLAY=$display xdotool search --onlyvisible --name '^vexil$' > /dev/null 2>&1 && { shown=1; break; }
    sleep 0.1
done
DISPLAY=$display xdotool search --onlyvisible --name '^vexil$' key --window %1 Return > /dev/null 2>&1 || true
sleep 0.5
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
if grep -q "libfontconfig.so.1" "$work/nolib.out" && grep -q "apt install libfontconfig1" "$work/nolib.out"; then
    pass "$root" "a missing library is named: $(head -n 1 "$work/nolib.out")"
else
    fail "$root" "a missing library: $(cat "$work/nolib.out")"
fi
[ -n "$shown" ] && pass "$root" "the message is shown in a window" || fail "$root" "no message window"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]

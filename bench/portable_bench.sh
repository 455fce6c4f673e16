#!/usr/bin/env bash
# Figures of the portable vexil (tools/release.sh): the size of the file, a
# start that unpacks the packed runtime against a start that finds it in the
# cache, and the time from exec to the first painted install window, with the
# runtime still to unpack (cold) and unpacked (warm). Prints medians; asserts
# nothing about time.
#   bench/portable_bench.sh [--runs N] [PORTABLE_VEXIL]
set -euo pipefail
runs=5
if [ "${1:-}" = "--runs" ]; then runs=$2; shift 2; fi
vexil=$(realpath "${1:-$(dirname "$0")/../build/release/vexil}")
[ -x "$vexil" ] || { echo "no portable vexil at $vexil (tools/release.sh makes it)" >&2; exit 1; }

work=$(mktemp -d /tmp/vexil-portable-bench.XXXXXX)
xvfb_pid=
trap '[ -n "$xvfb_pid" ] && kill $xvfb_pid 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/dir"
cp "$vexil" "$work/dir/vexil"
# A product server nobody listens on: the start ends at its first request.
printf '[General]\ncheckUrl=http://127.0.0.1:9\ndownloadPath=http://127.0.0.1:9/vexil\nreportUrl=http://127.0.0.1:9/ds/c/c.php\n' \
    > "$work/dir/deploy.ini"

now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
# The command replaces the function's process: started with &, the job's id
# is the command's own (in the foreground, run_env keeps this script).
exec_env() { exec env -i PATH=/usr/bin:/bin HOME="$work/home" LC_ALL=C.UTF-8 "$@"; }
run_env() { (exec_env "$@"); }

# A start that loads the installer library and ends at once: an update of an
# installation that does not exist.
start_once() {
    local started
    started=$(now)
    run_env "$work/dir/vexil" update -sourceVersion 9.9.8 -destVersion 9.9.9 > /dev/null 2>&1 || true
    echo $(( $(now) - started ))
}

first=() cached=()
for _ in $(seq "$runs"); do
    rm -rf "$work/home/.cache"
    first+=("$(start_once)")
    cached+=("$(start_once)")
done
first_ms=$(printf '%s\n' "${first[@]}" | median)
cached_ms=$(printf '%s\n' "${cached[@]}" | median)

# Exec to the first painted window: the window is mapped and its picture is
# no longer blank.
display=:$((300 + RANDOM % 200))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
window_once() {
    local started pid id= elapsed=
    started=$(now)
    exec_env DISPLAY=$display "$work/dir/vexil" > "$work/window.out" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
        kill -0 $pid 2>/dev/null || break
        id=$(DISPLAY=$display xdotool search --onlyvisible --pid $pid 2>/dev/null | head -n 1) || true
        if [ -n "$id" ] && DISPLAY=$display import -window "$id" -format '%[fx:maxima]' info: 2>/dev/null |
            grep -qv '^0$'; then
            elapsed=$(( $(now) - started ))
            break
        fi
        sleep 0.01
    done
    kill $pid 2>/dev/null || true
    local status=0
    wait $pid 2>/dev/null || status=$?
    if [ -z "$elapsed" ]; then
        echo "no window (exit $status): $(head -c 300 "$work/window.out")" >&2
    fi
    echo "${elapsed:-0}"  # 0: no window within the time
}
cold=() warm=()
for _ in $(seq "$runs"); do
    rm -rf "$work/home/.cache"
    cold+=("$(window_once)")
    warm+=("$(window_once)")
done
# Runs without a window are left out of the medians and counted.
cold_ms=$(printf '%s\n' "${cold[@]}" | grep -v '^0$' | median)
warm_ms=$(printf '%s\n' "${warm[@]}" | grep -v '^0$' | median)
no_window=$(printf '%s\n' "${cold[@]}" "${warm[@]}" | grep -c '^0$' || true)

size=$(stat -c %s "$vexil")
echo "portable vexil: $vexil ($(nproc) cores, $runs runs per figure, medians)"
printf '%-44s %14s   %s\n' "figure" "value" "goal"
printf '%-44s %11.1f MB   %s\n' "size of the file" "$(awk -v s=$size 'BEGIN { print s / 1e6 }')" "<= 25 MB"
printf '%-44s %14s   %s\n' "start with unpacking the runtime" "$(ms $first_ms)" \
    "<= cached + 500 ms (+$(ms "$(awk -v a="$first_ms" -v b="$cached_ms" 'BEGIN { print a - b }')"))"
printf '%-44s %14s\n' "start with the runtime in the cache" "$(ms $cached_ms)"
printf '%-44s %14s\n' "exec to first painted window, cold (unpack)" "$(ms ${cold_ms:-0})"
printf '%-44s %14s\n' "exec to first painted window, warm" "$(ms ${warm_ms:-0})"
echo "window runs without a window: $no_window of $((2 * runs))"

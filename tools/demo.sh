#!/usr/bin/env bash
# The whole round on one machine: set-up, build, pack the sample product,
# serve it with vexil-server on the development port of the build settings,
# install it with the vexil installer (the window when a display is there,
# silently otherwise), launch it, publish the next version, update, launch
# again, and show where the counter hits were recorded. With --https, nginx
# serves the same signed tree over TLS instead, with an authority made for the
# demo that the installer trusts inside a private mount namespace.
#
# By default everything the installer writes for a user (settings, uninstall
# entry, menu entries, package cache, and the installation itself when it is
# chosen in the window) goes into a temporary home inside the demo folder;
# your own home is left alone. --real-home installs for you instead.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: tools/demo.sh [options]

  --silent        install without the window even when a display is available
  --window        install with the window (needs DISPLAY or WAYLAND_DISPLAY)
  --real-home     install for the current user, in the real home (menu entry,
                  uninstall entry, package cache); remove it afterwards with
                  "<installation>/vexil uninstall"
  --dir DIR       the demo folder (default: a new folder under /tmp); it keeps
                  the server tree, the counter hits, the logs and the product's
                  report after the demo
  --build-dir DIR the build folder (default: build/ in the repository)
  --port PORT     serve on another port than the development port and point the
                  installer at it with a deploy.ini beside the executable (the
                  window's own events still go to the development port)
  --https         serve the tree with nginx over https (port 18643 unless --port)
                  with a certificate authority made for the demo; the installer
                  runs in a private mount namespace (unshare) whose system CA
                  bundle and /etc/hosts are the demo's, as root or in a user
                  namespace of its own
  --no-setup      skip ./setup.sh --deps (the Debian packages are there already)
  --no-update     stop after the first install and launch
  -h, --help      this text
EOF
}

repo="$(cd "$(dirname "$0")/.." && pwd)"
mode=auto
real_home=0
demo_dir=
build_dir="$repo/build"
run_setup=1
run_update=1
port=
https=0
https_host=products.vexil.test
while [ $# -gt 0 ]; do
    case "$1" in
        --silent) mode=silent ;;
        --window) mode=window ;;
        --real-home) real_home=1 ;;
        --dir) shift; demo_dir="${1:?--dir needs a folder}" ;;
        --build-dir) shift; build_dir="${1:?--build-dir needs a folder}" ;;
        --port) shift; port="${1:?--port needs a number}" ;;
        --https) https=1 ;;
        --no-setup) run_setup=0 ;;
        --no-update) run_update=0 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "demo: unknown option $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done

step() { printf '\n== %s\n' "$*"; }
die() { echo "demo: $*" >&2; exit 1; }

have_display=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    have_display=1
fi
if [ "$mode" = auto ]; then
    if [ "$have_display" -eq 1 ]; then mode=window; else mode=silent; fi
fi
if [ "$mode" = window ] && [ "$have_display" -eq 0 ]; then
    die "--window needs a display (DISPLAY or WAYLAND_DISPLAY)"
fi

# --- set-up and build ------------------------------------------------------
if [ "$run_setup" -eq 1 ]; then
    step "Debian packages (./setup.sh --deps)"
    "$repo/setup.sh" --deps
fi
step "Build ($build_dir)"
cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" \
    --target vexil vexil-pack vexil-server vexil_sample_product vexil_sample_product_next

vexil="$build_dir/app/vexil"
pack="$build_dir/tools/pack/vexil-pack"
server="$build_dir/tools/server/vexil-server"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
first_version="$(cache_value VEXIL_SAMPLE_VERSION)"
next_version="$(cache_value VEXIL_SAMPLE_NEXT_VERSION)"
dev_port="$(sed -n 's/^devPort=//p' "$build_dir/build_settings.ini")"
[ -n "$first_version" ] && [ -n "$next_version" ] && [ -n "$dev_port" ] ||
    die "cannot read the sample versions or the development port from $build_dir"
if [ "$https" -eq 1 ]; then
    port="${port:-18643}"
else
    port="${port:-$dev_port}"
fi
case "$port" in ''|*[!0-9]*) die "bad port \"$port\"" ;; esac

# --- the demo folder and the home the installer sees -----------------------
if [ -z "$demo_dir" ]; then
    demo_dir="$(mktemp -d /tmp/vexil-demo.XXXXXX)"
else
    mkdir -p "$demo_dir"
    demo_dir="$(cd "$demo_dir" && pwd)"
fi
[ -z "$(ls -A "$demo_dir")" ] || die "the demo folder $demo_dir is not empty"
tree="$demo_dir/tree"
hits="$demo_dir/counter_hits.jsonl"
[ "$https" -eq 0 ] || hits="$demo_dir/nginx/hits.jsonl"
log="$demo_dir/installer.log"

if [ "$real_home" -eq 0 ]; then
    # The X server still needs the user's authority file once HOME moves.
    export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
    export HOME="$demo_dir/home"
    export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_CONFIG_DIRS="$demo_dir/xdg" TMPDIR="$demo_dir/tmp"
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_DIRS" "$TMPDIR"
fi
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"

# --- pack ------------------------------------------------------------------
publish() {  # version library
    local product="$demo_dir/product-$1"
    mkdir -p "$product"
    cp "$2" "$product/libvexilapp.so"
    cp "$vexil" "$product/vexil"
    "$pack" --entry libvexilapp.so --function VexilMain "$product" "$1" "$tree"
}
step "Pack the sample product $first_version with the launcher"
publish "$first_version" "$build_dir/sample_product/$first_version/libvexilapp.so"

# --- serve -----------------------------------------------------------------
server_pid=
stop_server() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}
trap stop_server EXIT
trap 'exit 130' INT TERM

# Runs a command the way the installer runs on the user's machine; with
# --https in a mount namespace whose CA bundle and hosts file are the demo's.
isolated() { "$@"; }
if [ "$https" -eq 1 ]; then
    command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || die "--https needs nginx (apt-get install nginx)"
    nginx_program="$(command -v nginx || echo /usr/sbin/nginx)"
    unshare_options=(-m)
    [ "$(id -u)" -eq 0 ] || unshare_options=(-r -m)
    unshare "${unshare_options[@]}" true 2>/dev/null ||
        die "--https needs a private mount namespace: run as root, or allow user namespaces"
    isolated() {
        VEXIL_DEMO_HOSTS="$demo_dir/nginx/hosts" VEXIL_DEMO_CA="$demo_dir/nginx/ca.pem" \
            unshare "${unshare_options[@]}" sh -c 'set -e
                mount --bind "$VEXIL_DEMO_HOSTS" /etc/hosts
                mount --bind "$VEXIL_DEMO_CA" /etc/ssl/certs/ca-certificates.crt
                exec "$@"' sh "$@"
    }
    step "Start nginx on 127.0.0.1:$port over https as $https_host (authority, certificate: $demo_dir/nginx)"
    # A static tree serves the probe image itself.
    cp "$repo/res/server/t.gif" "$tree/vexil/pc/t.gif"
    "$repo/tools/nginx_tls.sh" "$demo_dir/nginx" "$tree" "$https_host" "$port"
    "$nginx_program" -p "$demo_dir/nginx" -c "$demo_dir/nginx/nginx.conf" -e "$demo_dir/nginx/error.log" \
        >"$demo_dir/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$port/" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$server_pid" 2>/dev/null || {
        cat "$demo_dir/server.log" "$demo_dir/nginx/error.log" >&2 2>/dev/null || true
        die "nginx did not start (is port $port in use? --port chooses another one)"
    }
    base_url="https://$https_host:$port"
    echo "serving $tree at $base_url"
else
    step "Start vexil-server on 127.0.0.1:$port"
    "$server" --port "$port" --hits "$hits" "$tree" >"$demo_dir/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q 'serving .* at http' "$demo_dir/server.log" && break
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q 'serving .* at http' "$demo_dir/server.log" || {
        cat "$demo_dir/server.log" >&2
        die "vexil-server did not start (is port $port in use? --port chooses another one)"
    }
    head -2 "$demo_dir/server.log"
    base_url="http://127.0.0.1:$port"
fi

# --- install ---------------------------------------------------------------
download="$demo_dir/download"
mkdir -p "$download"
cp "$vexil" "$download/vexil"
write_deploy_ini() {  # folder
    [ "$https" -eq 0 ] && [ "$port" = "$dev_port" ] && return 0
    printf '[General]\ncheckUrl=%s\ndownloadPath=%s/vexil\nreportUrl=%s/ds/c/c.php\n' \
        "$base_url" "$base_url" "$base_url" >"$1/deploy.ini"
}
write_deploy_ini "$download"

registered_launcher() {
    local conf="$config_home/Microsoft/Windows.conf"
    [ -f "$conf" ] || return 0
    sed -n 's/^Uninstall\\vexil\\UninstallString=//p' "$conf" | sed 's/^"\(.*\)" uninstall$/\1/; s/ uninstall$//' | head -1
}
if [ -n "$(registered_launcher)" ]; then
    die "Vexil is already installed for this user ($(registered_launcher)); uninstall it first"
fi

if [ "$mode" = window ]; then
    step "Install with the window (the download is $download/vexil)"
    echo "Choose the folder and press the install button; the window closes when the product is installed."
    set +e
    isolated "$download/vexil" install --no-launch >"$log" 2>&1
    code=$?
    set -e
else
    # A silent install goes into the folder that holds the downloaded executable.
    step "Silent install into $download"
    set +e
    isolated "$download/vexil" install --silent --no-launch >"$log" 2>&1
    code=$?
    set -e
fi
[ "$code" -eq 0 ] || { grep -v '^pngLoad' "$log" >&2 || true; die "the installer ended with code $code (log: $log)"; }
launcher="$(registered_launcher)"
[ -n "$launcher" ] && [ -x "$launcher" ] || die "the installer ended well but registered no launcher (log: $log)"
install_dir="$(dirname "$launcher")"
[ -f "$install_dir/deploy.ini" ] || write_deploy_ini "$install_dir"
echo "Installed in $install_dir:"
ls -l "$install_dir"
echo "versions.ini: $(sed -n 's/^versions=//p' "$install_dir/versions.ini")"

launch() {  # report-file
    step "Launch the installed product ($launcher)"
    set +e
    "$launcher" --out "$1" --exit 0 >>"$log" 2>&1
    local rc=$?
    set -e
    [ "$rc" -eq 0 ] && [ -f "$1" ] || die "the launcher ended with code $rc and no report (log: $log)"
    echo "The product ran in the launcher's process and wrote $1:"
    sed 's/^/    /' "$1"
}
launch "$demo_dir/product_report_$first_version.txt"

# --- update ----------------------------------------------------------------
if [ "$run_update" -eq 1 ]; then
    step "Publish the sample product $next_version"
    publish "$next_version" "$build_dir/sample_product/$next_version/libvexilapp.so"
    step "Update from $first_version (the server names the new version)"
    set +e
    isolated "$launcher" update -sourceVersion "$first_version" >>"$log" 2>&1
    code=$?
    set -e
    [ "$code" -eq 0 ] || die "the update ended with code $code (log: $log)"
    echo "versions.ini: $(sed -n 's/^versions=//p' "$install_dir/versions.ini")"
    launch "$demo_dir/product_report_$next_version.txt"
fi

# --- where things are ------------------------------------------------------
step "Counter hits"
if [ "$https" -eq 1 ]; then
    # nginx's JSON access log: the raw query of each hit.
    echo "nginx recorded $(wc -l <"$hits" 2>/dev/null || echo 0) counter hits in $hits:"
    sed -n 's/.*[?&"]ip=\([^&"]*\).*/    \1/p' "$hits" 2>/dev/null || true
else
    echo "vexil-server recorded $(wc -l <"$hits") counter hits in $hits:"
    sed -n 's/.*"ip":"\([^"]*\)".*/    \1/p' "$hits"
fi
stop_server

step "Done"
echo "Demo folder: $demo_dir (server tree, logs, product reports, counter hits)"
if [ "$real_home" -eq 0 ]; then
    echo "The installer wrote only below $HOME; your own home is untouched. Remove the folder when done."
else
    echo "Installed for you in $install_dir. To remove it: \"$launcher\" uninstall"
fi

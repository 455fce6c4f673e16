#!/usr/bin/python3
"""Screenshots of the installer window's five pages, in English and Chinese.

    /usr/bin/python3 tools/screenshots.py [--build BUILD_DIR] [--out OUTPUT_DIR]

Runs the real vexil executable of a build (default: build/) on a private X
display (Xvfb with openbox and xcompmgr, so the window's shadow shows), against
a vexil-server on a free 127.0.0.1 port that serves the sample product, and
saves docs/screenshots/<lang>-page<N>.png. Everything it writes besides the
pictures lives in a temporary directory that is removed at the end; the real
home is never touched. Needs the packages of setup.sh (xvfb, openbox,
xcompmgr, xdotool, x11-utils, imagemagick, python3-pil, fonts-wqy-microhei).
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Failure(Exception):
    pass


def wait_for(what, condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.15)
    raise Failure("timed out waiting for " + what)


class Desktop:
    """Xvfb, openbox and xcompmgr on a free display, and a home of its own."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.home = os.path.join(scratch, "home")
        for sub in ("home/.config", "home/.local/share", "home/.cache", "tmp", "xdg"):
            os.makedirs(os.path.join(scratch, sub), exist_ok=True)
        self.processes = []
        self.display = None

    def env(self, **extra):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("QT_QPA_PLATFORM", None)
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/.config",
                   XDG_DATA_HOME=self.home + "/.local/share", XDG_CACHE_HOME=self.home + "/.cache",
                   XDG_CONFIG_DIRS=self.scratch + "/xdg", XDG_DATA_DIRS=self.scratch + "/xdg",
                   TMPDIR=self.scratch + "/tmp", LANG="C.UTF-8")
        if self.display:
            env["DISPLAY"] = self.display
        env.update(extra)
        return env

    def spawn(self, args, **extra):
        log = open(os.path.join(self.scratch, os.path.basename(args[0]) + ".log"), "ab")
        process = subprocess.Popen(args, env=self.env(**extra), stdout=log, stderr=log)
        self.processes.append(process)
        return process

    def run(self, args, **extra):
        return subprocess.run(args, env=self.env(**extra), capture_output=True, text=True, timeout=60)

    def start(self):
        for number in range(150, 400):
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            xvfb = self.spawn(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               "+extension", "Composite", "-noreset"])
            try:
                wait_for("Xvfb", lambda: os.path.exists(f"/tmp/.X11-unix/X{number}") or xvfb.poll() is not None, 10)
            except Failure:
                pass
            if xvfb.poll() is None and os.path.exists(f"/tmp/.X11-unix/X{number}"):
                self.display = f":{number}"
                break
        if not self.display:
            raise Failure("no free X display")
        openbox = ["openbox", "--sm-disable"]
        if os.path.exists("/etc/xdg/openbox/rc.xml"):
            openbox += ["--config-file", "/etc/xdg/openbox/rc.xml"]
        self.spawn(openbox, XDG_CONFIG_DIRS="/etc/xdg", XDG_DATA_DIRS="/usr/local/share:/usr/share")
        wait_for("openbox", lambda: "window id" in self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout)
        self.spawn(["xcompmgr"])
        time.sleep(0.5)

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def screen(self):
        path = os.path.join(self.scratch, "screen.png")
        result = self.run(["import", "-window", "root", "png:" + path])
        if result.returncode != 0:
            raise Failure("import failed: " + result.stderr)
        return Image.open(path).convert("RGB")

    def geometry(self, window):
        out = self.run(["xwininfo", "-id", window]).stdout
        values = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            match = re.search(key + r":\s+(-?\d+)", out)
            values[key] = int(match.group(1)) if match else -1
        return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"])

    def main_window(self, process, widths=(484, 594)):
        """The installer window of a process: its visible window of a page's width."""
        def find():
            if process.poll() is not None:
                raise Failure(f"vexil ended with {process.returncode} before its window showed")
            out = self.run(["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)]).stdout
            for window in out.split():
                if self.geometry(window)[2] in widths:
                    return window
            return None
        return wait_for("the installer window", find)

    def click(self, window, x, y):
        left, top, _, _ = self.geometry(window)
        self.run(["xdotool", "mousemove", "--sync", str(left + x), str(top + y)])
        time.sleep(0.1)
        self.run(["xdotool", "click", "1"])

    def park_mouse(self):
        self.run(["xdotool", "mousemove", "--sync", "1000", "750"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_accent(pixel):
    r, g, b = pixel
    return r >= 200 and g <= 160 and b <= 140


def wait_for_pixels(desktop, window, check, what, timeout=30.0):
    def holds():
        left, top, _, _ = desktop.geometry(window)
        shot = desktop.screen()
        return check(lambda x, y: shot.getpixel((left + x, top + y)))
    wait_for(what, holds, timeout)


def save_window(desktop, window, path):
    """The window and its shadow as the screen shows them, after a moment for
    the last repaint to reach the compositor."""
    time.sleep(0.8)
    left, top, width, height = desktop.geometry(window)
    desktop.screen().crop((left, top, left + width, top + height)).save(path, optimize=True)
    print("wrote", os.path.relpath(path, ROOT))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "screenshots"))
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    vexil = os.path.join(build, "app", "vexil")
    pack = os.path.join(build, "tools", "pack", "vexil-pack")
    server_program = os.path.join(build, "tools", "server", "vexil-server")
    library = os.path.join(build, "sample_product", "1.0.0", "libvexilapp.so")
    for needed in (vexil, pack, server_program, library):
        if not os.path.exists(needed):
            sys.exit(f"screenshots: {needed} is missing: build the project first (./setup.sh)")
    os.makedirs(options.out, exist_ok=True)

    scratch = tempfile.mkdtemp(prefix="vexil-screenshots-")
    desktop = Desktop(scratch)
    silent = socket.socket()
    try:
        product = os.path.join(scratch, "product")
        os.makedirs(product)
        shutil.copy(library, product)
        shutil.copy(vexil, os.path.join(product, "vexil"))
        tree = os.path.join(scratch, "tree")
        packed = desktop.run([pack, "--entry", "libvexilapp.so", "--function", "VexilMain", product, "1.0.0", tree])
        if packed.returncode != 0:
            raise Failure("vexil-pack failed: " + packed.stderr)
        port = free_port()
        desktop.spawn([server_program, "--settings", os.path.join(build, "build_settings.ini"), "--port", str(port),
                       "--hits", os.path.join(scratch, "hits.jsonl"), "--quiet", tree])
        base = f"http://127.0.0.1:{port}"
        wait_for("vexil-server", lambda: socket.socket().connect_ex(("127.0.0.1", port)) == 0, 15)
        # A listener that never answers: downloads from it wait, so the
        # progress page stays on the screen.
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        hang = f"http://127.0.0.1:{silent.getsockname()[1]}"
        desktop.start()

        def place(name, lang, download=None):
            directory = os.path.join(scratch, name)
            os.makedirs(directory)
            shutil.copy(vexil, os.path.join(directory, "vexil"))
            with open(os.path.join(directory, "deploy.ini"), "w") as ini:
                ini.write(f"[General]\nlang={lang}\ncheckUrl={base}\ndownloadPath={download or base + '/vexil'}\n"
                          f"reportUrl={base}/ds/c/c.php\n")
            return os.path.join(directory, "vexil")

        def finish(process):
            if process.poll() is None:
                process.kill()
                process.wait()

        for lang in ("en-US", "zh-CN"):
            out = lambda page: os.path.join(options.out, f"{lang}-page{page}.png")

            # Page 1. The default path lies in this script's temporary home:
            # the picture shows the one a user would see. This run is never
            # started, so nothing is made at that path.
            run = desktop.spawn([place(f"{lang}-path", lang), "install", "--no-launch"])
            window = desktop.main_window(run)
            desktop.park_mouse()
            wait_for_pixels(desktop, window, lambda p: is_accent(p(400, 278)), "page 1")
            desktop.click(window, 180, 293)
            desktop.run(["xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"])
            desktop.run(["xdotool", "type", "--delay", "10", "/home/alex/.local/share/vexil"])
            desktop.run(["xdotool", "key", "Home"])
            desktop.park_mouse()
            save_window(desktop, window, out(1))
            finish(run)

            # Page 2: the archive is withheld, so the install fails.
            archive = os.path.join(tree, "vexil", "pc", "core", "core_1.0.0.7z")
            os.rename(archive, archive + ".away")
            run = desktop.spawn([place(f"{lang}-fail", lang), "install", "--no-launch"])
            window = desktop.main_window(run)
            wait_for_pixels(desktop, window, lambda p: is_accent(p(400, 278)), "page 1")
            desktop.click(window, 401, 292)
            desktop.park_mouse()
            wait_for_pixels(desktop, window, lambda p: is_accent(p(206, 278)) and not is_accent(p(400, 278)),
                            "page 2")
            save_window(desktop, window, out(2))
            finish(run)
            os.rename(archive + ".away", archive)

            # Page 3: the packages come from the listener that never answers.
            run = desktop.spawn([place(f"{lang}-hang", lang, download=hang + "/vexil"), "install", "--no-launch"])
            window = desktop.main_window(run)
            desktop.click(window, 401, 292)
            desktop.park_mouse()
            wait_for_pixels(desktop, window, lambda p: p(440, 286) == (0x2D, 0x38, 0x49), "page 3")
            save_window(desktop, window, out(3))
            finish(run)

            # Pages 4 and 5: an installation, then its uninstaller.
            installed = place(f"{lang}-installed", lang)
            silent_run = desktop.spawn([installed, "install", "--silent", "--no-launch"])
            if silent_run.wait(120) != 0:
                raise Failure(f"the silent install ended with {silent_run.returncode}")
            run = desktop.spawn([installed, "uninstall"])
            window = desktop.main_window(run)
            desktop.park_mouse()
            wait_for_pixels(desktop, window, lambda p: is_accent(p(252, 288)), "page 4")
            save_window(desktop, window, out(4))
            desktop.click(window, 178, 302)
            desktop.park_mouse()
            wait_for("the survey page", lambda: desktop.geometry(window)[2] == 594, 60)
            desktop.click(window, 60, 108)  # one reason ticked
            desktop.park_mouse()
            save_window(desktop, window, out(5))
            finish(run)
    except Failure as failure:
        sys.exit(f"screenshots: {failure} (logs in {scratch})")
    finally:
        silent.close()
        desktop.stop()
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

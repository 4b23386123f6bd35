#!/usr/bin/python3
"""BrimvaleLauncher.exe under wine on a display of the test's own, driven with xdotool.

    launcher_ui.py CASE LAUNCHER_EXE LINUX_BUILD ARTIFACTS
    launcher_ui.py run PROGRAM.exe [ARGUMENTS...]

CASE is one of:
  login     start-up to the login page against the Linux build's web host and patch server,
            a second launcher that brings the first one forward and ends, then the close button
  cancel    Cancel during a slow download: the launcher ends, the progress figure is kept, and
            the next start goes on from it to the login page
  crash     a crash writes the minidump beside the executable and shows the crash box
Screenshots of each state go to ARTIFACTS as win-*.png. Exit 77 (skipped) without the Linux
build's tools or a booted wine prefix (scripts/build-windows --test boots one).
"run" runs a Windows program (a test that opens windows) in the same surroundings and ends
with its status.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CASE = sys.argv[1]
EXE, LINUX, ARTIFACTS = (sys.argv[2:5] + ["", "", ""])[:3] if CASE != "run" else ("", "", "")
WINE = os.environ.get("BRIMVALE_WINE") or shutil.which("wine") or "wine"
TOOLS = {
    "publish": os.path.join(LINUX, "tools/publish/brimvale-publish"),
    "patchd": os.path.join(LINUX, "tools/patchd/brimvale-patchd"),
    "devhost": os.path.join(LINUX, "tools/devhost/brimvale-devhost"),
}
TITLE = "《Brimvale》游戏启动器"
# Points of the main window's picture (the content area starts at 151, 133).
CANCEL = (151 + 409, 133 + 311)
CLOSE = (618 + 17, 111 + 17)


def skip(why):
    print("skipped: " + why)
    sys.exit(77)


def fail(why):
    print("FAILED: " + why)
    for name in ("launcher/launcher.log", "patchd.log", "journal.txt", "journal2.txt", "wine.log"):
        path = os.path.join(WORK, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                lines = f.read().splitlines()[-20:]
            print("--- " + name + "\n" + "\n".join(lines))
    shot("failed-" + CASE)
    sys.exit(1)


def wait_for(condition, seconds, what):
    """Polls condition until it holds; the time limit only bounds a hang."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    fail("timed out waiting for " + what)


for name, path in TOOLS.items():
    if CASE != "run" and not os.access(path, os.X_OK):
        skip("no Linux build of %s in %s (build it first: cmake --build build)" % (os.path.basename(path), LINUX))
SOURCE_PREFIX = os.environ.get("WINEPREFIX", "")
if not SOURCE_PREFIX or not os.path.exists(os.path.join(SOURCE_PREFIX, "system.reg")):
    skip("no booted wine prefix in WINEPREFIX (scripts/build-windows --test boots one)")
for tool in ("Xvfb", "xcompmgr", "xdotool", "import"):
    if shutil.which(tool) is None:
        skip(tool + " is not installed")

WORK = tempfile.mkdtemp(prefix="brimvale-win-ui-")
children = []


def start(argv, log, env=None, cwd=None):
    out = open(os.path.join(WORK, log), "ab")
    process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    children.append(process)
    return process


def cleanup():
    if "WINEPREFIX" in os.environ and os.environ["WINEPREFIX"].startswith(WORK):
        subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
    for process in reversed(children):
        if process.poll() is None:
            process.kill()
            process.wait()
    shutil.rmtree(WORK, ignore_errors=True)


# ---- the display: Xvfb names its free display number once it listens, and a compositor
read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
children.append(xvfb)
os.close(write_end)
number = os.read(read_end, 16).decode().strip()
os.close(read_end)
if not number:
    cleanup()
    skip("Xvfb did not start")
os.environ["DISPLAY"] = ":" + number
os.environ.pop("WAYLAND_DISPLAY", None)
start(["xcompmgr"], "xcompmgr.log")

# ---- a private copy of the booted prefix: its own wineserver, on this display only
prefix = os.path.join(WORK, "prefix")
shutil.copytree(SOURCE_PREFIX, prefix, symlinks=True)
os.environ["WINEPREFIX"] = prefix
os.environ["WINEDEBUG"] = "-all"
os.environ["LC_ALL"] = "C.UTF-8"
# No window manager runs here. The window tests make and destroy many windows: there they are
# left to none (unmapping a managed window waits for a manager that never answers). The launcher
# keeps wine's default, the way a player's desktop treats it.
if CASE == "run":
    subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# The interface font links to a font with Chinese characters, as a Chinese Windows's does.
for face in ("Tahoma", "MS Shell Dlg", "Microsoft Sans Serif"):
    subprocess.run([WINE, "reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink",
                    "/v", face, "/t", "REG_MULTI_SZ", "/d", "wqy-microhei.ttc,WenQuanYi Micro Hei", "/f"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def shot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, "win-%s.png" % name)
    subprocess.run(["import", "-window", "root", path], stderr=subprocess.DEVNULL)
    return path


def main_window():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], capture_output=True, text=True).stdout
    return out.split("\n")[0] if out.strip() else ""


def click(point):
    window = wait_for(main_window, 30, "the main window")
    subprocess.run(["xdotool", "mousemove", "--sync", "--window", window, str(point[0]), str(point[1])])
    time.sleep(0.1)
    subprocess.run(["xdotool", "click", "1"])


class Relay:
    """A TCP relay to the patch server that passes at most rate bytes a second toward the
    launcher while throttled."""

    def __init__(self, target, rate):
        self.target, self.rate, self.throttled = target, rate, True
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, source, sink, slow):
        try:
            while True:
                data = source.recv(8192)
                if not data:
                    break
                sink.sendall(data)
                if slow and self.throttled:
                    time.sleep(len(data) / self.rate)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Site:
    """The update host and pages (the Linux web host), a published game served by the Linux
    patch server, and the launcher copied into a folder of its own with its configuration."""

    def __init__(self, big=False):
        src = os.path.join(WORK, "src")
        os.makedirs(os.path.join(src, "data"))
        with open(os.path.join(src, "Brimvale.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(4000))
        with open(os.path.join(src, "GameClient.config"), "w") as f:
            f.write('<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n</config>\r\n')
        # Incompressible data, so the download lasts while it is throttled.
        for i in range(24 if big else 2):
            with open(os.path.join(src, "data", "part%d.dat" % i), "wb") as f:
                f.write(os.urandom(256 * 1024 if big else 3000))
        subprocess.run([TOOLS["publish"], "build", src, os.path.join(WORK, "repo"), "--release", "0x00010001"],
                       stdout=open(os.path.join(WORK, "publish.log"), "w"), stderr=subprocess.STDOUT, check=True)
        patchd = start([TOOLS["patchd"], "--repo", os.path.join(WORK, "repo"), "--port", "0"], "patchd.log")
        self.patch_port = int(wait_for(lambda: self.logged_port(), 20, "the patch server"))
        self.relay = Relay(self.patch_port, 192 * 1024) if big else None
        web = os.path.join(WORK, "web")
        for folder in ("update", "Zem/gamenotice"):
            os.makedirs(os.path.join(web, folder))
        devhost = subprocess.Popen([TOOLS["devhost"], "--root", web], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        children.append(devhost)
        self.web_port = int(devhost.stdout.readline())
        served = self.relay.port if self.relay else self.patch_port
        self.write(web + "/update/filever.txt", "brimvalelauncher.exe 1.0.0.1\n")
        self.write(web + "/update/serverlist.xml",
                   '<?xml version="1.0" encoding="utf-8"?>\n<serverlist>\n  <server ip="127.0.0.1" port="%d"/>\n'
                   '  <server zone="Zone" ip="127.0.0.1" port="7000" name="One" ver="1" alias="S1" state="1" type="0"/>\n'
                   "</serverlist>\n" % served)
        self.write(web + "/Zem/gamenotice/index.html", "<html><body><h3>Notice</h3></body></html>\n")
        self.write(web + "/gamelogin_s.html", "<html><body><h3>Log in</h3></body></html>\n")
        self.dir = os.path.join(WORK, "launcher")
        os.makedirs(self.dir)
        shutil.copy(EXE, os.path.join(self.dir, "BrimvaleLauncher.exe"))
        host = "127.0.0.1:%d" % self.web_port
        self.write(os.path.join(self.dir, "BrimvaleLauncher.config"),
                   '<?xml version="1.0"?>\n<config>\n  <remote>\n    <host>127.0.0.1</host>\n'
                   "    <host2>127.0.0.1</host2>\n    <port>%d</port>\n    <protocol>http</protocol>\n"
                   "    <timeout>5</timeout>\n  </remote>\n  <game>\n    <directory>game</directory>\n  </game>\n"
                   "  <services>\n    <notice_host>%s</notice_host>\n    <platform_host>%s</platform_host>\n"
                   "    <platform_domain>127.0.0.1</platform_domain>\n    <handover_host>127.0.0.1</handover_host>\n"
                   "  </services>\n</config>\n" % (self.web_port, host, host))

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    @staticmethod
    def logged_port():
        with open(os.path.join(WORK, "patchd.log")) as f:
            text = f.read()
        return text.split(" port ")[1].split()[0] if " port " in text else None

    def requests(self):
        url = "http://127.0.0.1:%d/_devhost/requests" % self.web_port
        with urllib.request.urlopen(url, timeout=5) as reply:
            return reply.read().decode().splitlines()

    def asked(self, path):
        return any(line.startswith("GET " + path) for line in self.requests())

    def launch(self, journal="journal.txt", extra=None):
        env = dict(os.environ, BRIMVALE_PRINT_JOURNAL=windows_path(os.path.join(WORK, journal)))
        env.update(extra or {})
        return start([WINE, os.path.join(self.dir, "BrimvaleLauncher.exe")], "wine.log", env=env, cwd=self.dir)

    def progress(self):
        try:
            with open(os.path.join(self.dir, "game", "tessaly_download_progress.txt")) as f:
                line = f.read()
        except OSError:
            return -1
        return int(line.split(",")[1]) if "," in line else -1


def journal(name="journal.txt"):
    try:
        with open(os.path.join(WORK, name), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def ended(process, seconds, what):
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        fail(what + " did not end")


def case_login():
    site = Site()
    launcher = site.launch()
    wait_for(lambda: site.asked("/gamelogin_s.html"), 120, "the login page")
    wait_for(main_window, 30, "the main window")
    time.sleep(1)  # the layout's last paint
    login = shot("login")
    with open(os.path.join(site.dir, "game", "Brimvale.exe"), "rb") as a, \
            open(os.path.join(WORK, "src", "Brimvale.exe"), "rb") as b:
        if a.read() != b.read():
            fail("the installed game differs from the published one")
    # A second start from the same folder: it asks the first one forward and ends.
    second = site.launch("journal2.txt")
    if ended(second, 60, "the second launcher") != 0:
        fail("the second launcher ended with %d" % second.returncode)
    for line in ("Same process already exist !", "Active it !"):
        if line not in journal("journal2.txt"):
            fail("the second launcher's journal lacks %r" % line)
    if launcher.poll() is not None or not main_window():
        fail("the first launcher's window is gone")
    shot("second-instance")
    # The close button ends the launcher in order.
    click(CLOSE)
    if ended(launcher, 30, "the launcher after the close button") != 0:
        fail("the launcher ended with %d" % launcher.returncode)
    text = journal()
    for line in ("OS: ", "Application Full Path: ", "Game Directory: "):
        if line not in text:
            fail("the journal lacks %r" % line)
    compare_with_linux(login)


def compare_with_linux(windows_shot):
    """The Linux edition's window in the same layout on this display, beside ours, compared
    pixel by pixel where the skin is opaque, outside the browser panel."""
    preview = os.path.join(LINUX, "ui/gtk/brimvale-ui-preview")
    if not os.access(preview, os.X_OK):
        print("not compared with the Linux edition: no %s" % preview)
        return
    linux_shot = os.path.join(ARTIFACTS, "linux-login.png")
    env = dict(os.environ, NO_AT_BRIDGE="1", GTK_A11Y="none")
    subprocess.run([preview, "login", linux_shot], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)
    if not os.path.exists(linux_shot):
        fail("the Linux preview made no screenshot")
    # The preview shows the window with 24 pixels around it; ours is centred on the screen.
    here = os.path.dirname(os.path.abspath(__file__))
    picture = os.path.join(here, "../../resources/pictures/main.png")
    out = subprocess.run(["/usr/bin/python3", os.path.join(here, "compare_skin.py"), windows_shot, "243,238",
                          linux_shot, "24,24", picture, "156,138,605,418",
                          os.path.join(ARTIFACTS, "win-beside-linux")], capture_output=True, text=True)
    print(out.stdout + out.stderr)
    close = float(out.stdout.split("within 8 levels per channel: ")[1].split("(")[1].split()[0]) if out.returncode == 0 else 0
    # Only the label's text is drawn by another font engine; everything else is the same skin.
    if close < 97.0:
        fail("the window differs from the Linux edition's in %.2f %% of the compared pixels" % (100 - close))


def case_cancel():
    site = Site(big=True)
    launcher = site.launch()
    wait_for(lambda: site.progress() >= 10, 120, "the download to pass 10 %")
    shot("patching")
    click(CANCEL)
    if ended(launcher, 30, "the launcher after Cancel") != 0:
        fail("the launcher ended with %d after Cancel" % launcher.returncode)
    seen = site.progress()
    if not 10 <= seen <= 90:
        fail("the progress file holds %d after Cancel, not the figure of the download" % seen)
    # The next start continues from the figure the player saw.
    site.relay.throttled = False
    launcher = site.launch("journal2.txt")
    lowest = 101
    while not site.asked("/gamelogin_s.html"):
        figure = site.progress()
        if figure != seen and figure > 0:
            lowest = min(lowest, figure)
        if launcher.poll() is not None:
            fail("the launcher ended before the login page")
        time.sleep(0.05)
    if lowest < seen:
        fail("the next start wrote %d below the kept %d" % (lowest, seen))
    wait_for(main_window, 30, "the main window")
    shot("continued")
    click(CLOSE)
    ended(launcher, 30, "the launcher after the close button")


def case_crash():
    site = Site()
    launcher = site.launch(extra={"BRIMVALE_TEST_CRASH": "1"})
    dump = os.path.join(site.dir, "BrimvaleLauncher.exe.dmp")
    # The crash box: a message box of its own process with the crash text.
    def box():
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                             text=True).stdout.split()
        return out[0] if out and os.path.exists(dump) else ""
    window = wait_for(box, 60, "the crash box")
    time.sleep(0.5)
    shot("crash")
    with open(dump, "rb") as f:
        if f.read(4) != b"MDMP":
            fail("the dump is no minidump")
    subprocess.run(["xdotool", "key", "--window", window, "Return"])
    code = ended(launcher, 30, "the crashed launcher")
    if code != 255:
        fail("the crashed launcher ended with %d, not 255 (-1)" % code)


try:
    if CASE == "run":
        status = subprocess.run([WINE] + sys.argv[2:]).returncode
    else:
        {"login": case_login, "cancel": case_cancel, "crash": case_crash}[CASE]()
        print("passed: " + CASE)
        status = 0
finally:
    cleanup()
sys.exit(status)

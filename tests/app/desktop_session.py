"""A desktop of the test's own: an X server (Xvfb) or a headless Wayland compositor (weston), a
session bus, and on request the AT-SPI bus with accessibility switched on. Every process it
starts is ended when the session ends; every wait is bounded."""
import os
import shutil
import signal
import subprocess
import tempfile
import time


class Missing(Exception):
    pass


def require(path_or_tool, package):
    """The tool's path; a missing one fails the test naming the Debian package."""
    if os.path.isabs(path_or_tool):
        found = path_or_tool if os.path.exists(path_or_tool) else None
    else:
        found = shutil.which(path_or_tool)
    if not found:
        raise Missing("%s is missing: install the Debian package %s" % (path_or_tool, package))
    return found


def wait_line(proc, prefix, timeout, what):
    """Reads proc's stdout until a line starting with prefix; the line."""
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    until = time.time() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.time() < until:
        if not sel.select(timeout=max(0.0, until - time.time())):
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf += chunk
        for line in buf.decode("utf-8", "replace").splitlines():
            if line.startswith(prefix):
                return line
    raise AssertionError("timed out waiting for %s (%r)" % (what, buf[-400:]))


class Session:
    def __init__(self, accessibility=False, wayland=False, x11=True):
        self.accessibility = accessibility
        self.wayland = wayland
        self.x11 = x11
        self.procs = []
        self.tmp = None
        self.env = {}

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="kovrax-desktop-")
        runtime = os.path.join(self.tmp, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
                            "AT_SPI_BUS_ADDRESS", "XDG_SESSION_TYPE")}
        env.update({"XDG_RUNTIME_DIR": runtime, "HOME": self.tmp, "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
                    "XDG_DATA_HOME": os.path.join(self.tmp, "data"), "NO_AT_BRIDGE": "0"})
        env.pop("KOVRAX_CONFIG", None)
        if "ASAN_OPTIONS" in env:  # a sanitized build: the window system's libraries keep theirs until exit
            supp = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "WindowLeaks.supp")
            env["LSAN_OPTIONS"] = env["LSAN_OPTIONS"] + ":" + supp if env.get("LSAN_OPTIONS") else supp
        self.env = env
        try:
            if self.x11:
                self._start_x()
            if self.wayland:
                self._start_weston()
            self._start_bus()
            if self.accessibility:
                self._start_atspi()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def spawn(self, args, stdout=subprocess.DEVNULL, extra_env=None, drop_env=(), stderr=None):
        env = dict(self.env)
        env.update(extra_env or {})
        for k in drop_env:
            env.pop(k, None)
        p = subprocess.Popen(args, env=env, stdout=stdout, stderr=stderr, start_new_session=True)
        self.procs.append(p)
        return p

    def _start_x(self):
        """An X server on a display number of its own: far from :0 and the numbers other X servers
        of the machine take, so that none of them unlinks its socket when it ends."""
        xvfb = require("Xvfb", "xvfb")
        first = 300 + os.getpid() % 400
        for number in range(first, first + 40):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            p = subprocess.Popen([xvfb, ":%d" % number, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            until = time.time() + 15
            while time.time() < until and p.poll() is None and not os.path.exists("/tmp/.X11-unix/X%d" % number):
                time.sleep(0.1)
            if p.poll() is None and os.path.exists("/tmp/.X11-unix/X%d" % number):
                self.procs.append(p)
                self.env["DISPLAY"] = ":%d" % number
                return
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        raise AssertionError("Xvfb did not start on any of :%d to :%d" % (first, first + 39))

    def _start_weston(self):
        weston = require("weston", "weston")
        socket = "kovrax-wayland"
        p = subprocess.Popen([weston, "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        path = os.path.join(self.env["XDG_RUNTIME_DIR"], socket)
        until = time.time() + 30
        while time.time() < until and not os.path.exists(path):
            if p.poll() is not None:
                raise AssertionError("weston ended with %s" % p.returncode)
            time.sleep(0.1)
        if not os.path.exists(path):
            raise AssertionError("weston did not open its socket")
        self.env["WAYLAND_DISPLAY"] = socket

    def _start_bus(self):
        daemon = require("dbus-daemon", "dbus-daemon")
        p = subprocess.Popen([daemon, "--session", "--nofork", "--print-address=1"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = wait_line(p, "unix:", 30, "the session bus")

    def dbus_send(self, *args, check=True):
        tool = require("dbus-send", "dbus-bin")
        return subprocess.run([tool, "--session", "--print-reply", *args], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=20, check=check).stdout

    def _start_atspi(self):
        launcher = require("/usr/libexec/at-spi-bus-launcher", "at-spi2-core")
        require("/usr/libexec/at-spi2-registryd", "at-spi2-core")
        try:
            import pyatspi  # noqa: F401
        except ImportError:
            raise Missing("pyatspi is missing: install the Debian package python3-pyatspi")
        self.procs.append(subprocess.Popen([launcher, "--launch-immediately"], env=self.env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        until = time.time() + 30
        while time.time() < until:
            out = self.dbus_send("--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress", check=False)
            if "unix:" in out:
                break
            time.sleep(0.2)
        else:
            raise AssertionError("the AT-SPI bus did not start")
        # What a desktop does when a screen reader runs: toolkits join the accessibility bus.
        self.dbus_send("--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                       "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true")

    def xdotool(self, *args):
        tool = require("xdotool", "xdotool")
        return subprocess.run([tool, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=30, check=True).stdout

    def wait_window(self, name, timeout):
        """The X window id of the first visible window whose name is exactly `name`."""
        tool = require("xdotool", "xdotool")
        until = time.time() + timeout
        while time.time() < until:
            r = subprocess.run([tool, "search", "--onlyvisible", "--name", "^%s$" % name], env=self.env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=10)
            ids = r.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        raise AssertionError("no window named %r within %d s" % (name, timeout))

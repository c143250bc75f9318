#!/usr/bin/env python3
"""The voter's path through the real window: the agent's window on an X server of its own (Xvfb),
Debian's Chromium (headless, over its DevTools pipe) on the voting page of the demo ballot service,
the page's button pressed with the browser's own mouse input, and the voter's answers given as keys
through the X server (xdotool), as a voter gives them. Also the headless agent on a pseudo-terminal
of its own, where the voter answers its chooser and PIN prompt.

  RealWindowTest.py --agent BIN --server BIN --make-token SCRIPT [--case NAME]...

The voter's authorities are installed for the machine only (MachineStoreDir); the user's stores
are empty. The token holds two keys and certificates. Cases:
  voter           through p11-kit's proxy, the module voters get by default: the chooser shows both
                  certificates and the voter takes the second with the arrow key; the PIN dialog
                  gets no hint over it while the pointer rests on it; the PIN typed; the success
                  page with the receipt the page fetched from the agent; exactly one ballot reached
                  the service; SIGTERM ends with 0
  chooser-cancel  Escape in the chooser: the error page with 1028 (from 1104), no ballot; the agent
                  serves on
  pin-cancel      Escape in the PIN dialog: the error page with 1015 (from 1442), no ballot; the
                  agent serves on
  wrong-pin       a wrong PIN, the dialog again, the right PIN: the success page, one ballot
  terminal        the headless agent on a pseudo-terminal: the numbered list and the PIN prompt on
                  the terminal, a wrong PIN then the right one, neither echoed; one ballot
  failed-start    a PKCS#11 module that is not there: the window shows the error picture, the hint
                  opens over it, SIGTERM ends it with 0
  card            the voter's smart card in a virtual reader (--card-relay; root only, else skipped
                  with exit status 77), through p11-kit's proxy as installed: its certificate the
                  only one, the PIN dialog, the PIN typed, the success page, one ballot
Exit status 0 when every case passed, 1 when one failed or a tool is missing (named by package).
"""
import argparse
import fcntl
import html
import http.client
import pty
import re
import ssl
import termios
import threading
import hashlib
import importlib.util
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PIN = "1234"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
# Debian's softhsm2 registers its module with p11-kit here; the proxy finds the tests' token
# through it and SOFTHSM2_CONF. (p11-kit reads no user configuration for root.)
SOFTHSM_REGISTRATION = "/usr/share/p11-kit/modules/softhsm2.module"
P11_KIT_PROXY = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
WRONG_PIN = "9999"
CARD_PIN = "123456"
CASE_SECONDS = 150
CHOOSER_TITLE = "Izbira digitalnega potrdila"
PIN_TITLE = "Vnos PIN"


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def wait(cond, what, timeout=30.0, step=0.1):
    until = time.time() + timeout
    while time.time() < until:
        value = cond()
        if value:
            return value
        time.sleep(step)
    raise Failure("timed out waiting for " + what)


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


def load_browser():
    spec = importlib.util.spec_from_file_location("demo_browser", os.path.join(ROOT, "scripts", "demo-browser.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- the PKI, the token and the stores ----

def der_of(pem_path):
    return run_bytes(["openssl", "x509", "-in", pem_path, "-outform", "DER"])


def run_bytes(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def make_pki(d):
    """The files the demo ballot service reads, the voter's two keys and certificates."""
    run([os.path.join(ROOT, "tests", "fixtures", "make-pki.sh"), "-d", d, "-n", "test"])


def sha1(pem_path):
    return hashlib.sha1(der_of(pem_path)).hexdigest()


def install_for_machine(stores, pki):
    """The voter's and the server's authorities in the machine's stores, none in the user's."""
    for name, store in (("voter-root", "ROOT"), ("server-root", "ROOT"), ("voter-ca", "CA")):
        folder = os.path.join(stores, "machine", store)
        os.makedirs(folder, exist_ok=True)
        pem = os.path.join(pki, name + ".pem")
        with open(os.path.join(folder, sha1(pem) + ".der"), "wb") as f:
            f.write(der_of(pem))
    os.makedirs(os.path.join(stores, "user"), exist_ok=True)


# ---- the X server and what the voter does on it ----

class XServer:
    def __init__(self, tmp):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                      "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(tmp, "xvfb.log"), "w"))
        os.close(w)
        number = b""
        until = time.time() + 30
        while not number.endswith(b"\n") and time.time() < until:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        check(number.strip().isdigit(), "Xvfb did not start")
        self.display = ":" + number.strip().decode()

    def tool(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              timeout=30).stdout

    def xdo(self, *args):
        return self.tool("xdotool", *args)

    def find(self, title):
        ids = self.xdo("search", "--onlyvisible", "--name", "^" + title + "$").split()
        return ids[0] if ids else None

    def geometry(self, wid):
        values = {}
        for line in self.xdo("getwindowgeometry", "--shell", wid).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                values[k] = int(v) if v.lstrip("-").isdigit() else v
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def visible_windows(self):
        return self.xdo("search", "--onlyvisible", "--maxdepth", "1", "--name", "").split()

    def hints(self):
        """Visible windows of the tooltip kind: the status window's hint is one."""
        found = []
        for wid in self.visible_windows():
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" in self.tool("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"):
                found.append(wid)
        return found

    def focus_and_keys(self, wid, *keys):
        self.xdo("windowfocus", wid)
        time.sleep(0.3)
        for k in keys:
            if k.startswith("type:"):
                self.xdo("type", "--delay", "60", k[5:])
            else:
                self.xdo("key", k)
            time.sleep(0.15)

    def rest_pointer(self, x, y, seconds):
        self.xdo("mousemove", str(x), str(y))
        time.sleep(0.2)
        self.xdo("mousemove", str(x + 1), str(y + 1))
        time.sleep(seconds)

    def red_pixels(self, wid):
        """Clearly red pixels of a window (the error picture is a red disc)."""
        xwd = subprocess.run(["xwd", "-silent", "-id", wid], env=dict(os.environ, DISPLAY=self.display),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=30).stdout
        # P6 header: magic, width, height, maxval, then RGB bytes.
        parts, pos = [], 0
        while len(parts) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not ppm[pos:pos + 1].isspace():
                pos += 1
            parts.append(ppm[start:pos])
        pixels = ppm[pos + 1:]
        check(parts[0] == b"P6" and parts[3] == b"255", "unexpected screenshot format")
        return sum(1 for i in range(0, len(pixels) - 2, 3)
                   if pixels[i] > 180 and pixels[i + 1] < 90 and pixels[i + 2] < 90)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# ---- the agent ----

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Agent:
    def __init__(self, args, tmp, x, conf, port, name):
        home = os.path.join(tmp, name)
        for sub in ("", "runtime", "config", "data"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        os.chmod(os.path.join(home, "runtime"), 0o700)
        with open(os.path.join(home, "kovrax.conf"), "w") as f:
            f.write("".join(f"{k} = {v}\n" for k, v in conf.items()))
        # A copy of its own: one window per program file and user.
        program = os.path.join(home, "kovrax")
        shutil.copy(args.agent, program)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": x.display, "QT_QPA_PLATFORM": "xcb",
               "XDG_RUNTIME_DIR": os.path.join(home, "runtime"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_DATA_HOME": os.path.join(home, "data"), "KOVRAX_CONFIG": os.path.join(home, "kovrax.conf"),
               "LANG": "C.UTF-8"}
        if "SOFTHSM2_CONF" in os.environ:
            env["SOFTHSM2_CONF"] = os.environ["SOFTHSM2_CONF"]
        for keep in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR", "TZ", "PCSCLITE_CSOCK_NAME",
                     "OPENSC_CONF"):
            if keep in os.environ:
                env[keep] = os.environ[keep]
        if "ASAN_OPTIONS" in env:
            supp = "suppressions=" + os.path.join(HERE, "WindowLeaks.supp")
            env["LSAN_OPTIONS"] = env["LSAN_OPTIONS"] + ":" + supp if "LSAN_OPTIONS" in env else supp
        self.log = os.path.join(home, "agent.log")
        self.proc = subprocess.Popen([program, str(port)], env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        self.port = port

    def answers(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def stop(self):
        """SIGTERM; the exit status (-signal when a signal ended it, None when it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()


# ---- the world every ballot case shares: PKI, token, stores ----

class World:
    def __init__(self, args, tmp):
        self.pki = os.path.join(tmp, "pki")
        make_pki(self.pki)
        token_dir = os.path.join(tmp, "token")
        run([args.make_token, "-d", token_dir, "-l", "Volivec", "-p", PIN,
             "-o", f"01:{self.pki}/voter-rsa.key:{self.pki}/voter-rsa.der:Test Voter RSA",
             "-o", f"02:{self.pki}/voter-ec.key:{self.pki}/voter-ec.der:Test Voter EC"])
        os.environ["SOFTHSM2_CONF"] = os.path.join(token_dir, "softhsm2.conf")
        self.stores = os.path.join(tmp, "stores")
        install_for_machine(self.stores, self.pki)
        self.empty = os.path.join(self.stores, "empty.pem")
        open(self.empty, "w").close()
        self.issuers = ",".join(["u" + sha1(os.path.join(self.pki, "voter-root.pem"))[:8],
                                 "u" + sha1(os.path.join(self.pki, "voter-ca.pem"))[:8],
                                 "s" + sha1(os.path.join(self.pki, "server-root.pem"))[:8]])
        # The browser trusts the service's authority through the NSS database of its home.
        self.browser_home = os.path.join(tmp, "browser")
        nssdb = os.path.join(self.browser_home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
        run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "test server root", "-t", "C,,", "-i",
             os.path.join(self.pki, "server-root.pem")])

    def conf(self, server_port, module):
        c = {"BallotHost": f"localhost:{server_port}", "IssuerHashes": self.issuers,
             "UserStoreDir": os.path.join(self.stores, "user"),
             "MachineStoreDir": os.path.join(self.stores, "machine"), "SystemTrustBundle": self.empty,
             "ReceiptSignerUnit": "Kovra", "ReceiptSignerOrganization": "Melsa, d.o.o.", "Protocol": "TLSv12",
             "TimeTolerance": "30", "VerifyFlags": "3", "DetailedErrorCode": "1", "ProxyAutoDetect": "false"}
        if module:  # else the default, p11-kit's proxy
            c["Pkcs11Module"] = module
        return c


def stop_process(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Service:
    """The demo ballot service for an agent on agent_port; the page lets the agent's chooser choose."""

    def __init__(self, args, world, tmp, agent_port):
        self.world = world
        port_file = os.path.join(tmp, "server.port")
        self.trace = os.path.join(tmp, "exchanges.txt")
        self.log = os.path.join(tmp, "server.log")
        self.proc = subprocess.Popen([args.server, "--pki", world.pki, "--agent-port", str(agent_port),
                                      "--port-file", port_file, "--agent-window", "--ca", world.issuers,
                                      "--pin", PIN, "--trace", self.trace],
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, "the ballot service")
        except Failure:
            self.stop()
            raise
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.origin = f"https://localhost:{self.port}"

    def ballots(self):
        """(replies the service sent for ballots, its log lines of ballots)."""
        replies = 0
        if os.path.exists(self.trace):
            with open(self.trace, errors="replace") as f:
                replies = f.read().count("\n--- reply ")
        with open(self.log, errors="replace") as f:
            return replies, [line for line in f if "ballot from" in line]

    def check_one_accepted(self):
        replies, ballots = self.ballots()
        check(replies == 1 and len(ballots) == 1 and "accepted" in ballots[0], f"{replies} replies, ballots: {ballots}")

    def check_none(self):
        replies, ballots = self.ballots()
        check(replies == 0 and not ballots, f"a ballot reached the service: {replies} replies, ballots: {ballots}")

    def form_action(self):
        """The voting page's form action, as the service serves it."""
        context = ssl.create_default_context(cafile=os.path.join(self.world.pki, "server-root.pem"))
        with urllib.request.urlopen(self.origin + "/", timeout=10, context=context) as r:
            page = r.read().decode()
        found = re.search(r'<form id="ballot"[^>]* action="([^"]*)"', page)
        check(found is not None, "no ballot form on the voting page")
        return html.unescape(found.group(1))

    def stop(self):
        stop_process(self.proc)


class Page:
    """The voting page in Chromium, the button pressed with the browser's mouse."""

    def __init__(self, browser_module, world, tmp, origin):
        self.bm = browser_module
        os.environ["HOME"] = world.browser_home
        profile = os.path.join(tmp, "profile")
        os.makedirs(profile)
        self.origin = origin
        self.browser = browser_module.Browser(profile)
        try:
            target = self.browser.call("Target.createTarget", url=origin + "/")["targetId"]
            self.session = self.browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            self.browser.call("Page.enable", self.session)
            self.wait_for("document.readyState == 'complete' && !!document.getElementById('ballot')",
                          "the voting page")
        except BaseException:
            self.browser.close()
            raise

    def evaluate(self, expression):
        return self.bm.evaluate(self.browser, self.session, expression)

    def wait_for(self, expression, what):
        return self.bm.wait_for(self.browser, self.session, expression, what)

    def press_button(self):
        """A left click at the middle of the page's button, as the mouse gives it to the page."""
        box = self.evaluate("(() => { const r = document.querySelector('#ballot button').getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        check(box is not None, "the page's button has no box")
        x, y = box
        self.browser.call("Input.dispatchMouseEvent", self.session, type="mouseMoved", x=x, y=y)
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.call("Input.dispatchMouseEvent", self.session, type=kind, x=x, y=y, button="left",
                              clickCount=1)

    def error_page(self):
        """(code, text) the error page shows."""
        self.wait_for(f"location.href.startsWith('{self.origin}/err') && !!document.getElementById('text')",
                      "the error page")
        return (self.evaluate("document.getElementById('code').textContent"),
                self.evaluate("document.getElementById('text').textContent"))

    def check_success(self, signer_name):
        self.wait_for(f"location.href.startsWith('{self.origin}/ok')", "the success page")
        signer = self.wait_for("(document.getElementById('receipt-signer') || {}).textContent",
                               "the receipt the page fetched from the agent")
        check("KovraX test receipts" in signer, "receipt signed by " + signer)
        view = self.evaluate("document.getElementById('view').textContent")
        check("yes: signature" in view, "the receipt did not verify: " + view)
        check(signer_name in view, f"the ballot was not signed with {signer_name}: " + view)

    def close(self):
        self.browser.close()


class WindowBallot:
    """One ballot through the window: service, agent, the page with its button pressed."""

    def __init__(self, args, tmp, x, world, browser_module, module=SOFTHSM):
        self.agent = self.service = self.page = None
        agent_port = free_port()
        self.service = Service(args, world, tmp, agent_port)
        try:
            self.agent = Agent(args, tmp, x, world.conf(self.service.port, module), agent_port, "agent")
            wait(lambda: self.agent.answers() or self.agent.proc.poll() is not None, "the agent to listen")
            check(self.agent.proc.poll() is None, "the agent ended at start:\n" + self.agent.output())
            self.page = Page(browser_module, world, tmp, self.service.origin)
            self.page.press_button()
        except BaseException:
            self.close()
            raise

    def check_ends_well(self):
        check(self.agent.answers(), "the agent no longer answers:\n" + self.agent.output())
        status = self.agent.stop()
        check(status == 0, f"the agent ended with {status}:\n" + self.agent.output())

    def close(self):
        if self.page:
            self.page.close()
        if self.agent:
            self.agent.stop()
        if self.service:
            self.service.stop()


def case_voter(args, tmp, x, browser_module, world):
    ballot = WindowBallot(args, tmp, x, world, browser_module, module=None)
    try:
        # The chooser: both certificates, found through authorities the machine holds. The voter
        # takes the second with the arrow key and Enter.
        chooser = wait(lambda: x.find(CHOOSER_TITLE), "the certificate chooser")
        x.focus_and_keys(chooser, "Down", "Return")

        # The PIN dialog: the pointer rests where it opened, longer than one round of the hint
        # thread (the hint's pause and its ten seconds); no hint may open over the dialog.
        pin_dialog = wait(lambda: x.find(PIN_TITLE), "the PIN dialog")
        px, py, pw, ph = x.geometry(pin_dialog)
        x.rest_pointer(px + pw // 2, py + ph - 12, 0)
        until = time.time() + 11.5
        while time.time() < until:
            check(x.hints() == [], "a hint opened over the PIN dialog")
            time.sleep(0.25)
        check(x.find(PIN_TITLE) == pin_dialog, "the PIN dialog is gone before the PIN was typed")
        x.focus_and_keys(pin_dialog, "type:" + PIN, "Return")

        ballot.page.check_success("Test Voter EC")
        ballot.service.check_one_accepted()
        # (The program's own embedded authorities are installed for the user at start, as always.)
        user_files = [f for _, _, files in os.walk(os.path.join(world.stores, "user")) for f in files]
        for name in ("voter-root", "voter-ca", "server-root"):
            check(sha1(os.path.join(world.pki, name + ".pem")) + ".der" not in user_files,
                  name + " was copied for the user although the machine holds it")
        # No module named: the token was reached through p11-kit's proxy and its registration.
        with open(f"/proc/{ballot.agent.proc.pid}/maps") as f:
            maps = f.read()
        check("libp11-kit" in maps and "libsofthsm2" in maps, "the agent did not go through p11-kit's proxy")
        ballot.check_ends_well()
    finally:
        ballot.close()


def case_chooser_cancel(args, tmp, x, browser_module, world):
    ballot = WindowBallot(args, tmp, x, world, browser_module)
    try:
        chooser = wait(lambda: x.find(CHOOSER_TITLE), "the certificate chooser")
        x.focus_and_keys(chooser, "Escape")
        code, text = ballot.page.error_page()
        # The chooser's 1013 stays inside the key's loading; the page gets the caller's 1028.
        check(code.endswith("Pravi_Kovra@1104") and text == "Ne morem dostopati do digitalnega potrdila",
              f"the page saw {code}: {text}")
        check(x.find(PIN_TITLE) is None, "a PIN dialog opened after the chooser was cancelled")
        ballot.service.check_none()
        ballot.check_ends_well()
    finally:
        ballot.close()


def case_pin_cancel(args, tmp, x, browser_module, world):
    ballot = WindowBallot(args, tmp, x, world, browser_module)
    try:
        chooser = wait(lambda: x.find(CHOOSER_TITLE), "the certificate chooser")
        x.focus_and_keys(chooser, "Return")
        pin_dialog = wait(lambda: x.find(PIN_TITLE), "the PIN dialog")
        x.focus_and_keys(pin_dialog, "Escape")
        code, text = ballot.page.error_page()
        # The refused login is the platform key's failed signature.
        check(code.endswith("Cmd_TxSIG@1442") and text == "Napaka pri podpisovanju podatkov",
              f"the page saw {code}: {text}")
        ballot.service.check_none()
        ballot.check_ends_well()
    finally:
        ballot.close()


def case_wrong_pin(args, tmp, x, browser_module, world):
    ballot = WindowBallot(args, tmp, x, world, browser_module)
    try:
        chooser = wait(lambda: x.find(CHOOSER_TITLE), "the certificate chooser")
        x.focus_and_keys(chooser, "Return")
        first = wait(lambda: x.find(PIN_TITLE), "the PIN dialog")
        x.focus_and_keys(first, "type:" + WRONG_PIN, "Return")
        # The dialog closes on the answer; the token refuses it and the dialog asks again.
        wait(lambda: x.find(PIN_TITLE) != first, "the first PIN dialog to close", timeout=15)
        again = wait(lambda: x.find(PIN_TITLE), "the PIN dialog asking again")
        ballot.service.check_none()
        x.focus_and_keys(again, "type:" + PIN, "Return")
        ballot.page.check_success("Test Voter RSA")
        ballot.service.check_one_accepted()
        ballot.check_ends_well()
    finally:
        ballot.close()


# ---- the headless agent on a terminal ----

class Terminal:
    """The agent's controlling terminal: what it shows, and the keys the voter types."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.shown = b""

    def wait_for(self, text, what, timeout=30):
        until = time.time() + timeout
        while text.encode() not in self.shown:
            left = until - time.time()
            if left <= 0:
                raise Failure("timed out waiting on the terminal for " + what + "; it shows:\n" +
                              self.shown.decode(errors="replace"))
            ready, _, _ = select.select([self.master], [], [], min(left, 0.5))
            if ready:
                try:
                    self.shown += os.read(self.master, 4096)
                except OSError:
                    raise Failure("the terminal closed; it showed:\n" + self.shown.decode(errors="replace"))
        return self.shown.decode(errors="replace")

    def type(self, keys):
        os.write(self.master, keys.encode())

    def close(self):
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def headless_on_terminal(args, tmp, conf, port, terminal):
    home = os.path.join(tmp, "headless")
    for sub in ("", "runtime", "config", "data"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    os.chmod(os.path.join(home, "runtime"), 0o700)
    with open(os.path.join(home, "kovrax.conf"), "w") as f:
        f.write("".join(f"{k} = {v}\n" for k, v in conf.items()))
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
           "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_DATA_HOME": os.path.join(home, "data"),
           "KOVRAX_CONFIG": os.path.join(home, "kovrax.conf"), "SOFTHSM2_CONF": os.environ["SOFTHSM2_CONF"],
           "LANG": "C.UTF-8", "TERM": "dumb"}
    for keep in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR", "TZ"):
        if keep in os.environ:
            env[keep] = os.environ[keep]

    def controlling_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    log = os.path.join(home, "agent.log")
    # Its messages go to a file: the terminal shows only what the agent asks the voter.
    proc = subprocess.Popen([args.agent, "--headless", str(port)], env=env, stdin=terminal.slave,
                            stdout=open(log, "w"), stderr=subprocess.STDOUT, preexec_fn=controlling_terminal)
    return proc, log


def case_terminal(args, tmp, _x, _browser_module, world):
    agent_port = free_port()
    service = Service(args, world, tmp, agent_port)
    terminal = Terminal()
    agent = None
    try:
        agent, log = headless_on_terminal(args, tmp, world.conf(service.port, SOFTHSM), agent_port, terminal)

        def output():
            with open(log, errors="replace") as f:
                return f.read()

        def answers():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{agent_port}/", timeout=2) as r:
                    return r.status == 200
            except OSError:
                return False
        wait(lambda: answers() or agent.poll() is not None, "the headless agent to listen")
        check(agent.poll() is None, "the headless agent ended at start:\n" + output())

        # The browser's POST of the form, from the voting page's origin.
        action = urllib.parse.urlsplit(service.form_action())
        check(action.port == agent_port, "the form does not post to the agent: " + action.geturl())
        reply = {}

        def post():
            try:
                c = http.client.HTTPConnection("127.0.0.1", agent_port, timeout=120)
                c.request("POST", action.path + "?" + action.query, body="kandidat=" + "Ana",
                          headers={"Origin": service.origin, "Content-Type": "application/x-www-form-urlencoded"})
                r = c.getresponse()
                reply.update(status=r.status, location=r.getheader("Location", ""))
                c.close()
            except OSError as e:
                reply.update(error=str(e))
        poster = threading.Thread(target=post)
        poster.start()

        listing = terminal.wait_for("Številka (prazno za preklic): ", "the chooser's list")
        numbers = dict((name, number) for number, name in re.findall(r"^\s*(\d+)\) .*?Test Voter (\w+)", listing,
                                                                    re.M))
        check(set(numbers) == {"RSA", "EC"}, "the list does not show both certificates:\n" + listing)
        terminal.type(numbers["EC"] + "\n")
        terminal.wait_for("PIN za žeton", "the PIN prompt")
        mark = len(terminal.shown)
        terminal.type(WRONG_PIN + "\n")
        terminal.wait_for("Napačen PIN. Poskusite znova.", "the prompt again after a wrong PIN")
        terminal.wait_for("PIN za žeton", "the PIN prompt again")
        again = len(terminal.shown)
        terminal.type(PIN + "\n")
        poster.join(timeout=60)
        check(not poster.is_alive(), "the POST got no answer:\n" + output())
        shown = terminal.shown.decode(errors="replace")
        check(WRONG_PIN not in shown[mark:] and PIN not in shown[again:], "a PIN was echoed:\n" + shown)
        check("error" not in reply and reply.get("status") in (302, 303) and
              reply.get("location", "").startswith(service.origin + "/ok"),
              f"the browser was not sent to the success page: {reply}\n" + output())
        service.check_one_accepted()
        # The signed ballot, as the success page fetches it: signed with the certificate chosen.
        request = urllib.request.Request(f"http://127.0.0.1:{agent_port}/glasovnica", headers={"Origin": service.origin})
        with urllib.request.urlopen(request, timeout=10) as r:
            signed = r.read()
        check(b"Test Voter EC" in signed and b"Test Voter RSA" not in signed,
              "the ballot was not signed with the certificate chosen")
        agent.send_signal(signal.SIGTERM)
        status = agent.wait(timeout=30)
        check(status == 0, f"SIGTERM ended the headless agent with {status}:\n" + output())
    finally:
        if agent and agent.poll() is None:
            agent.kill()
            agent.wait()
        terminal.close()
        service.stop()


def case_failed_start(args, tmp, x, _browser_module, _world):
    missing = os.path.join(tmp, "missing", "libpkcs11-none.so")
    agent = Agent(args, tmp, x, {"Pkcs11Module": missing}, free_port(), "failed")
    try:
        status_window = wait(lambda: x.find("KovraX"), "the status window")
        wait(lambda: x.red_pixels(status_window) > 100, "the error picture in the status window")
        sx, sy, sw, sh = x.geometry(status_window)
        check(not agent.answers(), "a gateway listens although its start failed")
        x.rest_pointer(sx + sw // 2, sy + sh // 2, 0.2)
        wait(lambda: x.hints(), "the hint over the status window", timeout=10)
        check(agent.proc.poll() is None, "the agent ended by itself:\n" + agent.output())
        status = agent.stop()
        check(status == 0, f"SIGTERM ended the failed start with {status}:\n" + agent.output())
    finally:
        agent.stop()


def case_card(args, tmp, x, browser_module, world):
    card_module = importlib.util.spec_from_file_location(
        "virtual_card", os.path.join(ROOT, "tests", "fixtures", "card", "virtual_card.py"))
    vc = importlib.util.module_from_spec(card_module)
    card_module.loader.exec_module(vc)
    try:
        card = vc.VirtualCard(args.card_relay, os.path.join(tmp, "card"), CARD_PIN,
                              os.path.join(world.pki, "voter-ca.pem"), os.path.join(world.pki, "voter-ca.key"),
                              "Test Voter Card")
    except vc.CannotRun as e:
        raise Skipped(str(e))
    with card:
        ballot = WindowBallot(args, tmp, x, world, browser_module, module=None)
        try:
            # The card's certificate is the only one: no chooser, the PIN dialog at once.
            pin_dialog = wait(lambda: x.find(PIN_TITLE), "the PIN dialog")
            check(x.find(CHOOSER_TITLE) is None, "a chooser for the one certificate there is")
            x.focus_and_keys(pin_dialog, "type:" + CARD_PIN, "Return")
            ballot.page.check_success("Test Voter Card")
            ballot.service.check_one_accepted()
            with open(f"/proc/{ballot.agent.proc.pid}/maps") as f:
                maps = f.read()
            check("libp11-kit" in maps and "opensc-pkcs11" in maps, "the agent did not reach the card through p11-kit")
            ballot.check_ends_well()
        except Failure as e:
            raise Failure(f"{e}\n" + card.logs())
        finally:
            ballot.close()


class Skipped(Exception):
    pass


CASES = {"voter": case_voter, "chooser-cancel": case_chooser_cancel, "pin-cancel": case_pin_cancel,
         "wrong-pin": case_wrong_pin, "terminal": case_terminal, "failed-start": case_failed_start,
         "card": case_card}
# What each tool and file comes from, for the message when one is missing.
NEEDED = {"Xvfb": "xvfb", "xdotool": "xdotool", "xprop": "x11-utils", "xwd": "x11-apps", "xwdtopnm": "netpbm",
          "chromium": "chromium", "certutil": "libnss3-tools", "openssl": "openssl", "softhsm2-util": "softhsm2"}
NEEDED_FILES = {SOFTHSM: "libsofthsm2", SOFTHSM_REGISTRATION: "softhsm2-common", P11_KIT_PROXY: "p11-kit-modules"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--make-token", required=True)
    p.add_argument("--case", action="append", choices=sorted(CASES))
    p.add_argument("--card-relay", default="")
    args = p.parse_args()
    missing = [f"{tool} (Debian package {package})" for tool, package in NEEDED.items() if not shutil.which(tool)]
    missing += [f"{path} (Debian package {package})" for path, package in NEEDED_FILES.items()
                if not os.path.exists(path)]
    if missing:
        print("FAILED: missing " + ", ".join(missing))
        return 1
    browser_module = load_browser()

    def out_of_time(_signum, _frame):
        raise Failure(f"the case did not end within {CASE_SECONDS} s")
    signal.signal(signal.SIGALRM, out_of_time)
    failed = skipped = 0
    names = args.case or list(CASES)
    with tempfile.TemporaryDirectory(prefix="kovrax-window-") as tmp:
        x = XServer(tmp) if names != ["terminal"] else None
        world = None
        try:
            for name in names:
                folder = os.path.join(tmp, name)
                os.makedirs(folder)
                # Every wait is bounded, the browser's replies too: a case ends within its time.
                signal.alarm(CASE_SECONDS)
                try:
                    if world is None and name != "failed-start":
                        world = World(args, os.path.join(tmp, "world"))
                    CASES[name](args, folder, x, browser_module, world)
                    print(f"{name}: passed", flush=True)
                except Skipped as e:
                    skipped += 1
                    print(f"{name}: skipped: {e}", flush=True)
                except (Failure, RuntimeError, subprocess.SubprocessError, OSError) as e:
                    failed += 1
                    print(f"{name}: FAILED: {e}", flush=True)
                finally:
                    signal.alarm(0)
        finally:
            if x:
                x.stop()
    return 1 if failed else 77 if skipped == len(names) else 0


if __name__ == "__main__":
    sys.exit(main())

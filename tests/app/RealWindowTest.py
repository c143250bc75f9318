#!/usr/bin/env python3
"""The voter's path through the real window: the agent's window on an X server of its own (Xvfb),
Debian's Chromium (headless, over its DevTools pipe) on the voting page of the demo ballot service,
and the voter's answers given as keys through the X server (xdotool), as a voter gives them.

  RealWindowTest.py --agent BIN --server BIN --make-token SCRIPT [--case voter|failed-start]...

The voter's authorities are installed for the machine only (MachineStoreDir); the user's stores
are empty. Cases:
  voter         the page's button; the chooser shows both certificates of the token and the voter
                takes the second with the arrow key; the PIN dialog gets no hint over it while the
                pointer rests on it; the PIN typed; the success page with the receipt the page
                fetched from the agent; exactly one ballot reached the service; SIGTERM ends with 0
  failed-start  a PKCS#11 module that is not there: the window shows the error picture, the hint
                opens over it, SIGTERM ends it with 0
Exit status 0 when every case passed, 1 when one failed, 77 when a tool is missing.
"""
import argparse
import hashlib
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PIN = "1234"
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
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

EXTENSIONS = """[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[sub_ca]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[voter]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tls]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[receipt]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = emailProtection
"""


def der_of(pem_path):
    return run_bytes(["openssl", "x509", "-in", pem_path, "-outform", "DER"])


def run_bytes(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout


def make_pki(d):
    """The files the demo ballot service reads, the voter's two keys and certificates."""
    os.makedirs(d)
    cnf = os.path.join(d, "ext.cnf")
    with open(cnf, "w") as f:
        f.write(EXTENSIONS)

    def key(name, rsa=False):
        algo = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if rsa else \
            ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
        run(["openssl", "genpkey", *algo, "-out", os.path.join(d, name + ".key")])

    def root(name, subject):
        key(name)
        run(["openssl", "req", "-x509", "-new", "-key", os.path.join(d, name + ".key"), "-subj", subject,
             "-days", "30", "-sha256", "-config", cnf, "-extensions", "ca", "-out", os.path.join(d, name + ".pem")])

    def issue(name, subject, section, issuer, rsa=False):
        key(name, rsa)
        csr = os.path.join(d, name + ".csr")
        run(["openssl", "req", "-new", "-key", os.path.join(d, name + ".key"), "-subj", subject, "-config", cnf,
             "-out", csr])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(d, issuer + ".pem"), "-CAkey",
             os.path.join(d, issuer + ".key"), "-CAcreateserial", "-days", "30", "-sha256", "-extfile", cnf,
             "-extensions", section, "-out", os.path.join(d, name + ".pem")])

    root("voter-root", "/O=KovraX test/CN=Test voter root")
    issue("voter-ca", "/O=KovraX test/CN=Test voter CA", "sub_ca", "voter-root")
    issue("voter-rsa", "/C=SI/O=KovraX test/CN=Test Voter RSA", "voter", "voter-ca", rsa=True)
    issue("voter-ec", "/C=SI/O=KovraX test/CN=Test Voter EC", "voter", "voter-ca")
    root("server-root", "/O=Melsa, d.o.o./CN=Test server root")
    issue("tls", "/O=Melsa, d.o.o./CN=localhost", "tls", "server-root")
    issue("receipt", "/O=Melsa, d.o.o./OU=Kovra/CN=Test receipts", "receipt", "server-root")
    for c in ("voter-rsa", "voter-ec"):
        with open(os.path.join(d, c + ".der"), "wb") as f:
            f.write(der_of(os.path.join(d, c + ".pem")))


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
        for keep in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR", "TZ"):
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


# ---- the cases ----

def case_voter(args, tmp, x, browser_module):
    pki = os.path.join(tmp, "pki")
    make_pki(pki)
    token_dir = os.path.join(tmp, "token")
    run([args.make_token, "-d", token_dir, "-l", "Volivec", "-p", PIN,
         "-o", f"01:{pki}/voter-rsa.key:{pki}/voter-rsa.der:Test Voter RSA",
         "-o", f"02:{pki}/voter-ec.key:{pki}/voter-ec.der:Test Voter EC"])
    os.environ["SOFTHSM2_CONF"] = os.path.join(token_dir, "softhsm2.conf")
    stores = os.path.join(tmp, "stores")
    install_for_machine(stores, pki)
    empty = os.path.join(stores, "empty.pem")
    open(empty, "w").close()
    issuers = ",".join(["u" + sha1(os.path.join(pki, "voter-root.pem"))[:8],
                        "u" + sha1(os.path.join(pki, "voter-ca.pem"))[:8],
                        "s" + sha1(os.path.join(pki, "server-root.pem"))[:8]])

    agent_port = free_port()
    port_file = os.path.join(tmp, "server.port")
    trace = os.path.join(tmp, "exchanges.txt")
    server_log = os.path.join(tmp, "server.log")
    server = subprocess.Popen([args.server, "--pki", pki, "--agent-port", str(agent_port), "--port-file", port_file,
                               "--agent-window", "--ca", issuers, "--pin", PIN, "--trace", trace],
                              stdout=open(server_log, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    agent = None
    browser = None
    try:
        wait(lambda: os.path.exists(port_file) and os.path.getsize(port_file) > 0, "the ballot service")
        with open(port_file) as f:
            server_port = int(f.read().strip())
        origin = f"https://localhost:{server_port}"
        conf = {"BallotHost": f"localhost:{server_port}", "IssuerHashes": issuers, "Pkcs11Module": SOFTHSM,
                "UserStoreDir": os.path.join(stores, "user"), "MachineStoreDir": os.path.join(stores, "machine"),
                "SystemTrustBundle": empty, "ReceiptSignerUnit": "Kovra",
                "ReceiptSignerOrganization": "Melsa, d.o.o.", "Protocol": "TLSv12", "TimeTolerance": "30",
                "VerifyFlags": "3", "DetailedErrorCode": "1", "ProxyAutoDetect": "false"}
        agent = Agent(args, tmp, x, conf, agent_port, "voter")
        wait(lambda: agent.answers() or agent.proc.poll() is not None, "the agent to listen")
        check(agent.proc.poll() is None, "the agent ended at start:\n" + agent.output())

        # The browser trusts the service's authority through the NSS database of its home.
        browser_home = os.path.join(tmp, "browser")
        nssdb = os.path.join(browser_home, ".pki", "nssdb")
        os.makedirs(nssdb)
        run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"])
        run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "test server root", "-t", "C,,", "-i",
             os.path.join(pki, "server-root.pem")])
        os.environ["HOME"] = browser_home
        profile = os.path.join(tmp, "profile")
        os.makedirs(profile)
        browser = browser_module.Browser(profile)
        target = browser.call("Target.createTarget", url=origin + "/")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.call("Page.enable", session)
        browser_module.wait_for(browser, session, "document.readyState == 'complete' && "
                                "!!document.getElementById('ballot')", "the voting page")
        browser_module.evaluate(browser, session, "document.querySelector('#ballot button').click(); true")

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

        browser_module.wait_for(browser, session, f"location.href.startsWith('{origin}/ok')", "the success page")
        signer = browser_module.wait_for(browser, session,
                                         "(document.getElementById('receipt-signer') || {}).textContent",
                                         "the receipt the page fetched from the agent")
        check("Test receipts" in signer, "receipt signed by " + signer)
        view = browser_module.evaluate(browser, session, "document.getElementById('view').textContent")
        check("yes: signature" in view, "the receipt did not verify: " + view)
        check("Test Voter EC" in view, "the ballot was not signed with the certificate chosen: " + view)

        with open(trace, errors="replace") as f:
            replies = f.read().count("\n--- reply ")
        with open(server_log, errors="replace") as f:
            ballots = [line for line in f if "ballot from" in line]
        check(replies == 1 and len(ballots) == 1 and "accepted" in ballots[0],
              f"{replies} replies, ballots: {ballots}")
        # (The program's own embedded authorities are installed for the user at start, as always.)
        user_files = [f for _, _, files in os.walk(os.path.join(stores, "user")) for f in files]
        for name in ("voter-root", "voter-ca", "server-root"):
            check(sha1(os.path.join(pki, name + ".pem")) + ".der" not in user_files,
                  name + " was copied for the user although the machine holds it")
        status = agent.stop()
        check(status == 0, f"the agent ended with {status}:\n" + agent.output())
    finally:
        if browser:
            browser.close()
        if agent:
            agent.stop()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def case_failed_start(args, tmp, x, _browser_module):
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


CASES = {"voter": case_voter, "failed-start": case_failed_start}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--make-token", required=True)
    p.add_argument("--case", action="append", choices=sorted(CASES))
    args = p.parse_args()
    missing = [t for t in ("Xvfb", "xdotool", "xprop", "xwd", "xwdtopnm", "chromium", "certutil", "openssl",
                           "softhsm2-util") if not shutil.which(t)]
    if missing or not os.path.exists(SOFTHSM):
        print("skipped: missing " + ", ".join(missing or [SOFTHSM]))
        return 77
    browser_module = load_browser()
    failed = 0
    with tempfile.TemporaryDirectory(prefix="kovrax-window-") as tmp:
        x = XServer(tmp)
        try:
            for name in args.case or ["voter", "failed-start"]:
                folder = os.path.join(tmp, name)
                os.makedirs(folder)
                try:
                    CASES[name](args, folder, x, browser_module)
                    print(f"{name}: passed")
                except (Failure, RuntimeError, subprocess.SubprocessError, OSError) as e:
                    failed += 1
                    print(f"{name}: FAILED: {e}")
        finally:
            x.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

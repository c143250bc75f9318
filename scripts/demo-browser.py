#!/usr/bin/env python3
"""A real browser casts a demo ballot: headless Chromium, driven over its DevTools pipe, opens the
demo's voting page, presses the button, lands on the success page (or the error page when asked
to refuse) and waits until the page shows the decoded receipt; optionally saves screenshots of the
voting page and of where it lands.

  demo-browser.py ORIGIN [--refuse] [--ballot-screenshot FILE] [--screenshot FILE]

Run by scripts/demo-screenshot.sh as the hook of `scripts/demo.sh --once`. HOME must hold an NSS
database (~/.pki/nssdb) that trusts the demo's server authority: nothing is ignored here.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, profile):
        r_ours, w_chrome = os.pipe()
        r_chrome, w_ours = os.pipe()
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=900,820",
             "about:blank"],
            pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=lambda: (os.dup2(r_chrome, 3), os.dup2(w_chrome, 4)))
        os.close(r_chrome)
        os.close(w_chrome)
        self.rd, self.wr = os.fdopen(r_ours, "rb"), os.fdopen(w_ours, "wb")
        self.next_id = 0
        self.buffer = b""
        self.events = []

    def _read(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.rd.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the browser went away")
            self.buffer += chunk
        msg, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        self.wr.write(json.dumps(msg).encode() + b"\0")
        self.wr.flush()
        while True:
            reply = self._read()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def evaluate(b, session, expression):
    r = b.call("Runtime.evaluate", session, expression=expression, returnByValue=True)
    return r.get("result", {}).get("value")


def wait_for(b, session, expression, what, timeout=60):
    until = time.time() + timeout
    while time.time() < until:
        try:
            value = evaluate(b, session, expression)
        except RuntimeError:
            value = None  # the page is being replaced
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError("timed out waiting for " + what + "; at " + str(evaluate(b, session, "location.href")))


def screenshot(b, session, path):
    time.sleep(0.3)
    data = b.call("Page.captureScreenshot", session, format="png", captureBeyondViewport=True)["data"]
    with open(path, "wb") as f:
        f.write(base64.b64decode(data))
    print("browser: wrote " + path)


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    origin, refuse = args[0].rstrip("/"), "--refuse" in args
    shot = args[args.index("--screenshot") + 1] if "--screenshot" in args else None
    ballot_shot = args[args.index("--ballot-screenshot") + 1] if "--ballot-screenshot" in args else None
    with tempfile.TemporaryDirectory() as profile:
        b = Browser(profile)
        try:
            target = b.call("Target.createTarget", url=origin + "/")["targetId"]
            session = b.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
            b.call("Page.enable", session)
            wait_for(b, session, "document.readyState == 'complete' && !!document.getElementById('ballot')",
                     "the voting page")
            print("browser: voting page " + evaluate(b, session, "location.href"))
            if ballot_shot:
                screenshot(b, session, ballot_shot)
            if refuse:
                evaluate(b, session, "document.querySelector('input[name=zavrni]').checked = true")
            evaluate(b, session, "document.querySelector('#ballot button').click(); true")
            print("browser: pressed \"Cast the ballot\"")
            if refuse:
                wait_for(b, session, f"location.href.startsWith('{origin}/err') && "
                                     "!!document.getElementById('text')", "the error page")
                print("browser: error page: " + evaluate(b, session, "document.getElementById('text').textContent"))
            else:
                wait_for(b, session, f"location.href.startsWith('{origin}/ok')", "the success page")
                print("browser: success page " + evaluate(b, session, "location.href"))
                signer = wait_for(b, session, "(document.getElementById('receipt-signer') || {}).textContent",
                                  "the decoded receipt")
                print("browser: the page shows the receipt signed by " + signer)
            if shot:
                screenshot(b, session, shot)
        finally:
            b.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("browser: " + str(e), file=sys.stderr)
        sys.exit(1)

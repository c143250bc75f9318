#!/usr/bin/python3
"""The PIN dialog on a real desktop's accessibility bus: an X server of its own (Xvfb), a session
bus and the AT-SPI bus, a listener that records every accessibility event as a screen reader gets
it, and the PIN typed as keys through the X server (xdotool).

  AccessibilityTest.py --probe BIN --agent BIN

Checks: no PIN character in any event (typing, a correction, the field emptied when the dialog
closes); the field is still a named password field; the warning and who asks are readable. Then
the real agent: its status window is named and says its state in words, a change of state is
heard on the bus, and Enter on it opens the log as text whose lines start with their severity.
Exit status 0 when it passed, 1 when it failed or a package it needs is missing.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_session  # noqa: E402

TYPED = "7396"      # then one BackSpace and "5": the PIN is 7395
PIN = "7395"
PIN_CHARS = set(TYPED + PIN)
FINAL_TRY = "Pozor: to je zadnji poskus. Napačen PIN bo žeton zaklenil."
ASKED_BY = "Podpis zahteva stran https://volitve.example za strežnik volitve.example"


def listen(out_path):
    """Records every event of the accessibility bus as a JSON line until SIGTERM."""
    import pyatspi
    from gi.repository import GLib

    out = open(out_path, "w", encoding="utf-8")

    def on_event(ev):
        rec = {"type": str(ev.type), "detail1": ev.detail1, "detail2": ev.detail2}
        data = ev.any_data
        # Strings as they come; of anything else its kind only (an object's repr holds addresses).
        rec["any_data"] = data if isinstance(data, str) else type(data).__name__
        try:
            rec["source_role"] = ev.source.getRoleName()
            rec["source_name"] = ev.source.name
        except Exception:  # the source may be gone already
            pass
        out.write(json.dumps(rec) + "\n")
        out.flush()

    pyatspi.Registry.registerEventListener(
        on_event, "object", "window", "focus", "document", "terminal", "mouse:button")
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lambda: pyatspi.Registry.stop() or False)
    print("READY", flush=True)
    pyatspi.Registry.start()
    out.close()


def dump(app_name):
    """Prints role and name of every object of the application's windows, JSON."""
    import pyatspi

    desktop = pyatspi.Registry.getDesktop(0)
    found = []

    def walk(node, depth):
        if depth > 12 or node is None:
            return
        try:
            text = ""
            try:
                t = node.queryText()
                text = t.getText(0, t.characterCount)
            except NotImplementedError:
                pass
            found.append({"role": node.getRoleName(), "name": node.name, "text": text,
                          "description": node.description})
        except Exception:
            return
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1)

    for app in desktop:
        if app is not None and app.name == app_name:
            walk(app, 0)
    print(json.dumps(found))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe")
    ap.add_argument("--agent")
    ap.add_argument("--listen")
    ap.add_argument("--dump")
    args = ap.parse_args()
    if args.listen:
        return listen(args.listen)
    if args.dump:
        return dump(args.dump)

    failures = []
    for check, binary in ((check_pin, args.probe), (check_status, args.agent)):
        try:
            failures += check(binary)
        except (desktop_session.Missing, AssertionError, subprocess.SubprocessError) as e:
            failures.append(str(e))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def check_pin(probe_path):
    failures = []
    events = []
    with desktop_session.Session(accessibility=True) as s:
        events_path = os.path.join(s.tmp, "events.jsonl")
        listener = s.spawn([sys.executable, os.path.abspath(__file__), "--listen", events_path],
                           stdout=subprocess.PIPE)
        desktop_session.wait_line(listener, "READY", 30, "the accessibility listener")
        probe = s.spawn([probe_path, "pin"], stdout=subprocess.PIPE, extra_env={"QT_QPA_PLATFORM": "xcb"})
        win = s.wait_window("Vnos PIN", 30)
        tree = read_tree(s, "kovrax-desktop-probe", lambda t: any(n["role"] == "password text" for n in t))
        s.xdotool("windowfocus", "--sync", win)
        time.sleep(0.5)
        s.xdotool("type", "--delay", "120", TYPED)
        s.xdotool("key", "--delay", "120", "BackSpace")
        s.xdotool("type", "--delay", "120", PIN[-1])
        # What a screen reader reads of the filled field when it asks: name, text, description.
        filled = read_tree(s, "kovrax-desktop-probe", lambda t: any(n["role"] == "password text" for n in t))
        for n in filled:
            for key in ("name", "text", "description"):
                if PIN_CHARS & set(n[key] or ""):
                    failures.append("a PIN character in the %s of %r" % (key, n))
        s.xdotool("key", "Return")
        out, _ = probe.communicate(timeout=30)
        time.sleep(1.0)  # the last events on their way through the registry
        listener.send_signal(signal.SIGTERM)
        listener.wait(timeout=15)
        events = [json.loads(line) for line in open(events_path, encoding="utf-8") if line.strip()]

        out = out.decode("utf-8", "replace")
        if out.strip() != "accepted %d" % len(PIN):
            failures.append("the probe answered %r, not the accepted PIN of %d characters" % (out, len(PIN)))
        field = [n for n in tree if n["role"] == "password text"]
        if not field or field[0]["name"] != "PIN:":
            failures.append("no password field named 'PIN:' in %r" % tree)
        for text, what in ((FINAL_TRY, "the final-try warning"), (ASKED_BY, "who asks")):
            if not any(text in (n["name"] or "") or text in (n["text"] or "") for n in tree):
                failures.append("%s is not readable" % what)
        typed = [e for e in events if e["type"].startswith("object:text-changed")
                 and e.get("source_role") == "password text"]
        inserts = [e for e in typed if "insert" in e["type"]]
        deletes = [e for e in typed if "delete" in e["type"]]
        # Every key and the emptied field still reach a screen reader, as marks.
        if len(inserts) < len(TYPED) + 1 or len(deletes) < 2:
            failures.append("the listener heard %d inserts and %d deletes of the field: %r"
                            % (len(inserts), len(deletes), typed))
        for e in events:
            data = e.get("any_data")
            if isinstance(data, str) and PIN_CHARS & set(data):
                failures.append("a PIN character in %r" % e)
        print("events recorded: %d, of the field: %d inserts, %d deletes" % (len(events), len(inserts), len(deletes)))
    return failures


def read_tree(s, app_name, want, timeout=30):
    """The application's objects once want(tree) holds, else the last tree read."""
    tree = []
    until = time.time() + timeout
    while time.time() < until:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--dump", app_name],
                             env=s.env, stdout=subprocess.PIPE, text=True, timeout=30).stdout
        tree = json.loads(out or "[]")
        if want(tree):
            break
        time.sleep(0.3)
    return tree


def refused_form(port):
    body = b"glas=1"
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(b"POST /glasuj HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://volitve.example\r\n"
                  b"Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        c.settimeout(10)
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass


def wait_event(path, want, timeout):
    until = time.time() + timeout
    while time.time() < until:
        if os.path.exists(path):
            for line in open(path, encoding="utf-8"):
                if line.strip() and want(json.loads(line)):
                    return True
        time.sleep(0.2)
    return False


STATES = ("Pripravljen: čakam na glasovnico", "Napaka: podrobnosti so v dnevniku")


def check_status(agent_path):
    failures = []
    with desktop_session.Session(accessibility=True) as s:
        with socket.socket() as probe_port:
            probe_port.bind(("127.0.0.1", 0))
            port = probe_port.getsockname()[1]
        events_path = os.path.join(s.tmp, "status-events.jsonl")
        listener = s.spawn([sys.executable, os.path.abspath(__file__), "--listen", events_path],
                           stdout=subprocess.PIPE)
        desktop_session.wait_line(listener, "READY", 30, "the accessibility listener")
        agent = s.spawn([agent_path, str(port)])
        win = s.wait_window("KovraX", 30)
        tree = read_tree(s, "KovraX", lambda t: any(n["name"] == "Stanje KovraX" for n in t))
        status = [n for n in tree if n["name"] == "Stanje KovraX"]
        if not status or status[0]["description"] not in STATES:
            failures.append("no status window named with its state in words: %r" % tree)
        if not any(n["role"] == "push button" and n["name"] == "Zapri KovraX" for n in tree):
            failures.append("the close mark is not a named button: %r" % tree)
        # A form the agent refuses: the picture turns to the error, which a screen reader hears.
        refused_form(port)
        heard = wait_event(events_path, lambda e: e["type"] == "object:property-change:accessible-name"
                           and e.get("source_name") == STATES[1], 30)
        if not heard:
            failures.append("the change to the error state was not announced on the accessibility bus")
        listener.send_signal(signal.SIGTERM)
        listener.wait(timeout=15)
        s.xdotool("windowfocus", "--sync", win)
        s.xdotool("key", "Return")
        tree = read_tree(s, "KovraX", lambda t: any((n["text"] or "").startswith("Uspeh: ") for n in t))
        log = [n for n in tree if (n["text"] or "").startswith("Uspeh: ")]
        if not log:
            failures.append("Enter on the status window opened no log with severity words: %r" % tree)
        else:
            print("log as read: %r" % log[0]["text"][:200])
        agent.send_signal(signal.SIGTERM)
        if agent.wait(timeout=30) != 0:
            failures.append("the agent ended with %s" % agent.returncode)
    return failures


if __name__ == "__main__":
    sys.exit(main())

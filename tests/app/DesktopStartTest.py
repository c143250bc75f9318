#!/usr/bin/python3
"""Starts of the real agent on desktops of the test's own:

  wayland    a headless Wayland compositor (weston) and nothing but WAYLAND_DISPLAY: no abort, the
             window opens on the Wayland plugin and the port answers
  no-window  WAYLAND_DISPLAY naming a compositor that is not there: said once, the agent runs
             without a window and the port answers
  trayless   an X server and a session bus without a tray host: the status window is still shown
             after the time it would have slid away; a StatusNotifierWatcher that starts then gets
             the agent's item

  DesktopStartTest.py --agent BIN [--case NAME]...
Exit status 0 when every case passed, 1 when one failed or a package it needs is missing.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_session  # noqa: E402

NO_WINDOW = "running without a window"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, timeout):
    """True once a GET on the port gets an HTTP status line."""
    until = time.time() + timeout
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
                c.sendall(b"GET /kovrax-desktop-test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                c.settimeout(5)
                if c.recv(64).startswith(b"HTTP/1."):
                    return True
        except OSError:
            pass
        time.sleep(0.2)
    return False


def start_agent(s, agent, port, extra_env=None, drop_env=()):
    err = open(os.path.join(s.tmp, "agent-%d.err" % port), "wb")
    p = s.spawn([agent, str(port)], extra_env=extra_env, drop_env=drop_env, stderr=err)
    return p, err.name


def stop(p):
    p.send_signal(signal.SIGTERM)
    return p.wait(timeout=30)


def case_wayland(agent):
    with desktop_session.Session(x11=False, wayland=True) as s:
        desktop_session.require("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so",
                                "qt6-wayland")
        port = free_port()
        p, err = start_agent(s, agent, port)
        ok = answers(port, 60)
        alive = p.poll() is None
        rc = stop(p) if alive else p.returncode
        text = open(err, encoding="utf-8", errors="replace").read()
        fails = []
        if not ok:
            fails.append("the port did not answer (agent %s): %s" % ("running" if alive else "ended %s" % rc, text))
        if rc != 0:
            fails.append("the agent ended with %s: %s" % (rc, text))
        if NO_WINDOW in text:
            fails.append("the agent ran without a window although the compositor answered: " + text)
        return fails


def case_no_window(agent):
    with desktop_session.Session(x11=False) as s:
        port = free_port()
        p, err = start_agent(s, agent, port, extra_env={"WAYLAND_DISPLAY": "kovrax-nobody-here"})
        ok = answers(port, 60)
        rc = stop(p) if p.poll() is None else p.returncode
        text = open(err, encoding="utf-8", errors="replace").read()
        fails = []
        if not ok:
            fails.append("the port did not answer: " + text)
        if rc != 0:
            fails.append("the agent ended with %s: %s" % (rc, text))
        if text.count(NO_WINDOW) != 1:
            fails.append("the start without a window was not said exactly once: " + text)
        return fails


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def watcher(out_path):
    """A tray host's watcher on the session bus: writes each item registered with it as its
    sender and its Id property, one a line."""
    from gi.repository import Gio, GLib

    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def call(conn, sender, path, iface, method, params, invocation):
        invocation.return_value(None)
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            name = item if item.startswith(":") or "." in item else sender
            ident = conn.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), None,
                                   Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
            with open(out_path, "a") as f:
                f.write("%s %s\n" % (item, ident))

    def prop(conn, sender, path, iface, name):
        return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "RegisteredStatusNotifierItems": GLib.Variant("as", []),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def acquired(conn, name):
        conn.register_object("/StatusNotifierWatcher", info, call, prop, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     acquired, lambda *a: print("READY", flush=True), lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, lambda: loop.quit() or False)
    loop.run()


def case_trayless(agent):
    with desktop_session.Session() as s:
        port = free_port()
        p, err = start_agent(s, agent, port)
        fails = []
        if not answers(port, 60):
            fails.append("the port did not answer")
        try:
            s.wait_window("KovraX", 30)
        except AssertionError as e:
            stop(p)
            raise AssertionError("%s; the agent said: %s" % (e, open(err, encoding="utf-8", errors="replace").read()))
        time.sleep(9)  # past the first slide-out (5 s) and its countdown
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^KovraX$"], env=s.env,
                           stdout=subprocess.PIPE, text=True, timeout=10)
        if not r.stdout.split():
            fails.append("the status window slid away without a tray to bring it back")
        items = os.path.join(s.tmp, "items")
        w = s.spawn([sys.executable, os.path.abspath(__file__), "--watcher", items], stdout=subprocess.PIPE)
        desktop_session.wait_line(w, "READY", 30, "the tray host's watcher")
        until = time.time() + 20
        while time.time() < until and not os.path.exists(items):
            time.sleep(0.2)
        registered = open(items).read() if os.path.exists(items) else ""
        if not registered.strip().endswith(" kovrax"):
            fails.append("a tray host that came later got no item of the agent: %r" % registered)
        rc = stop(p)
        if rc != 0:
            fails.append("the agent ended with %s" % rc)
        return fails


CASES = {"wayland": case_wayland, "no-window": case_no_window, "trayless": case_trayless}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent")
    ap.add_argument("--watcher")
    ap.add_argument("--case", action="append", choices=sorted(CASES))
    args = ap.parse_args()
    if args.watcher:
        return watcher(args.watcher)
    failed = 0
    for name in args.case or sorted(CASES):
        try:
            fails = CASES[name](args.agent)
        except (desktop_session.Missing, AssertionError, subprocess.SubprocessError) as e:
            fails = [str(e)]
        for f in fails:
            print("FAIL %s: %s" % (name, f))
        print("%s: %s" % (name, "failed" if fails else "passed"))
        failed += bool(fails)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# mcp_launch.py <program>: `<program> --mcp` on a pipe, with no instance running and a default
# data folder in a temporary HOME, starts the application itself on the first tool call: the
# call is answered, and the started app is detached (its own session, not the bridge's child,
# streams on /dev/null, no OMBREL_* variables). Then a bridge whose parent shell is killed ends.
# Every process started here, the detached app included, is ended before leaving.
import json, os, select, shutil, signal, subprocess, sys, tempfile, time

from bridge_lines import BridgeLines

program = os.path.realpath(sys.argv[1])
work = tempfile.mkdtemp(prefix="ot-mcp-launch.")
home = os.path.join(work, "home")
data = os.path.join(home, ".local", "share", "com.vantrel.ombrelterminal")
os.makedirs(data)
client = "launch-check"

# Only the bridge and what descends from it see this HOME, which is how they are found again.
env = {k: v for k, v in os.environ.items() if not k.startswith(("OT_", "OMBREL_", "XDG_"))}
env.update(HOME=home, XDG_RUNTIME_DIR=os.environ.get("XDG_RUNTIME_DIR", work),
           OMBREL_CLIENT=client, OMBREL_PROBE="must-not-reach-the-app")

with open(os.path.join(data, "settings.json"), "w") as f:
    json.dump({"terms_accepted": {"at": 1, "version": "2026-12-04"}}, f)
# The bridge is judged by the process above it: this script under its interpreter.
starter = os.path.realpath(sys.executable) + " " + os.path.realpath(__file__)
with open(os.path.join(data, "agents.json"), "w") as f:
    json.dump({"enabled": True, "defaultMode": "ask",
               "clients": {client + "|" + starter: {"name": client, "program": starter,
                                                     "mode": "full"}}}, f)
os.chmod(os.path.join(data, "agents.json"), 0o600)

started = []  # Popen objects of our own


def fail(why):
    print("mcp_launch: " + why, file=sys.stderr)
    sys.exit(1)


def stat_of(pid):
    # (state, ppid, session) from /proc/<pid>/stat, or None once it is gone.
    try:
        text = open(f"/proc/{pid}/stat").read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), int(fields[3])


def environ_of(pid):
    try:
        raw = open(f"/proc/{pid}/environ", "rb").read()
    except OSError:
        return {}
    pairs = (e.decode(errors="replace").partition("=") for e in raw.split(b"\0") if e)
    return {k: v for k, _, v in pairs}


def ours():
    # Live processes that carry the temporary HOME, apart from the bridges started here.
    mine = {p.pid for p in started}
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) in mine or int(name) == os.getpid():
            continue
        s = stat_of(int(name))
        if s and s[0] != "Z" and environ_of(int(name)).get("HOME") == home:
            found.append(int(name))
    return found


def gone(pid):
    s = stat_of(pid)
    return s is None or s[0] == "Z"


def end_everything():
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=10)
    # The app first, gently, so it stops its own shells and web processes.
    for sig, bound in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
        left = ours()
        for pid in left:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + bound
        while left and time.monotonic() < deadline:
            left = [pid for pid in left if not gone(pid)]
            time.sleep(0.1)
    if not os.environ.get("OT_KEEP"):
        shutil.rmtree(work, ignore_errors=True)


def check_launch():
    if ours():
        fail("an instance with the temporary HOME exists before the bridge started")
    bridge = BridgeLines(subprocess.Popen([program, "--mcp"], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE, env=env, cwd=work), fail)
    started.append(bridge.p)
    bridge.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                 "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                            "clientInfo": {"name": "ignored", "version": "1"}}})
    init = bridge.answer(1, 10)
    if "result" not in init:
        fail(f"initialize: {init}")
    bridge.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    bridge.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                 "params": {"name": "list_sessions", "arguments": {}}})
    # The bridge gives the app 20 seconds to come up; a cold WebKit start is well inside that.
    reply = bridge.answer(2, 40)
    result = reply.get("result", {})
    if result.get("isError") or "structuredContent" not in result:
        fail(f"list_sessions through a launched app: {reply}")

    apps = [pid for pid in ours()
            if os.path.realpath(f"/proc/{pid}/exe") == program]
    if len(apps) != 1:
        fail(f"expected one started instance, found {apps}")
    app = apps[0]
    state, ppid, session = stat_of(app)
    bridge_session = stat_of(bridge.p.pid)[2]
    if ppid == bridge.p.pid:
        fail("the app is the bridge's child")
    if session in (bridge_session, os.getsid(0)):
        fail(f"the app shares a session ({session}) with its starter")
    if open(f"/proc/{app}/cmdline", "rb").read().split(b"\0")[1:] not in ([b""], []):
        fail("the app was started with arguments")
    for fd in (0, 1, 2):
        target = os.readlink(f"/proc/{app}/fd/{fd}")
        if target != "/dev/null":
            fail(f"the app's descriptor {fd} is {target}")
    leaked = sorted(k for k in environ_of(app) if k.startswith("OMBREL_"))
    if leaked:
        fail(f"the app's environment holds {leaked}")
    # Its own end must not take the app along.
    bridge.p.stdin.close()
    if bridge.p.wait(timeout=10) != 0:
        fail("the bridge ended with an error at the end of its input")
    time.sleep(0.5)
    if gone(app):
        fail("the app ended with the bridge")
    return app


def check_parent_end():
    # A shell starts the bridge and waits; the bridge's input stays open, so only the shell's
    # death can end it.
    shell = subprocess.Popen(["bash", "-c", '"$0" --mcp <&0 & echo $!; wait', program],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, cwd=work)
    started.append(shell)
    ready, _, _ = select.select([shell.stdout], [], [], 10)
    if not ready:
        fail("the shell never reported the bridge's pid")
    bridge = int(shell.stdout.readline())
    deadline = time.monotonic() + 5
    while stat_of(bridge) and stat_of(bridge)[1] != shell.pid and time.monotonic() < deadline:
        time.sleep(0.05)
    # A moment for the bridge to arm its end-with-parent before the parent goes.
    time.sleep(0.5)
    if gone(bridge):
        fail("the bridge ended while its parent lived")
    shell.kill()
    shell.wait(timeout=10)
    deadline = time.monotonic() + 5
    while not gone(bridge):
        if time.monotonic() > deadline:
            os.kill(bridge, signal.SIGKILL)
            fail("the bridge outlived its parent by 5s")
        time.sleep(0.05)


try:
    app = check_launch()
    check_parent_end()
    if gone(app):
        fail("the app ended before the cleanup")
finally:
    end_everything()
print("mcp_launch: passed")

#!/usr/bin/env python3
# first_shell_name.py <program>: with SHELL=/bin/bash and a `shell` option that can't be started,
# an agent's list_sessions names the shell of a terminal that hasn't reported its process yet as
# bash: the saved window's second session isn't shown, so its terminal never starts during the
# run, and what the listing says of it is the page's own first word. The start says once, not
# for every terminal and every look at the shell, that the option's shell can't be started.
import json, os, shutil, signal, subprocess, sys, tempfile, time

from bridge_lines import BridgeLines

program = os.path.realpath(sys.argv[1])
work = tempfile.mkdtemp(prefix="ot-shell.")
home = os.path.join(work, "home")
data = os.path.join(work, "data")
os.makedirs(home)
os.makedirs(data)
client = "shell-name-check"

# A file without the right to run it.
unusable = os.path.join(home, "zsh")
open(unusable, "w").close()
with open(os.path.join(data, "settings.json"), "w") as f:
    json.dump({"terms_accepted": {"at": 1, "version": "2026-12-04"}, "shell": unusable}, f)
# The bridge is judged by the process above it: this script under its interpreter.
starter = os.path.realpath(sys.executable) + " " + os.path.realpath(__file__)
with open(os.path.join(data, "agents.json"), "w") as f:
    json.dump({"enabled": True, "defaultMode": "ask",
               "clients": {client + "|" + starter: {"name": client, "program": starter,
                                                     "mode": "full"}}}, f)
os.chmod(os.path.join(data, "agents.json"), 0o600)


def tab(uid, name):
    return {"uid": uid, "name": name, "sandbox": None, "focus": 0, "zoomed": -1,
            "tree": {"cwd": home, "name": None, "cid": "cid-" + uid}}


with open(os.path.join(data, "session.json"), "w") as f:
    json.dump({"windows": [{"frame": None, "state": {
        "v": 1, "active": 0, "tabs": [tab("shown-1", "Shown"), tab("hidden-2", "Hidden")]}}]}, f)

env = {k: v for k, v in os.environ.items() if not k.startswith(("OT_", "OMBREL_"))}
env.update(HOME=home, SHELL="/bin/bash", OT_DATA_DIR=data)
started = []


def end_everything():
    for p in reversed(started):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
    if not os.environ.get("OT_KEEP"):
        shutil.rmtree(work, ignore_errors=True)


def fail(why):
    print("first_shell_name: " + why, file=sys.stderr)
    try:
        print(open(os.path.join(work, "app.err")).read()[-3000:], file=sys.stderr)
    except OSError:
        pass
    end_everything()
    sys.exit(1)


def wait_until(seconds, check, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.2)
    fail(f"{what} within {seconds}s")


class Bridge(BridgeLines):
    def __init__(self):
        p = subprocess.Popen([program, "--mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env={**env, "OMBREL_CLIENT": client}, cwd=work)
        started.append(p)
        super().__init__(p, fail)
        self.next_id = 0

    def call(self, method, params, seconds=30):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.answer(self.next_id, seconds, method)


app = subprocess.Popen([program], env={**env, "OT_SMOKE": "idle"}, cwd=work,
                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "app.err"), "w"))
started.append(app)
# The bridge starts an instance of its own when it finds none: it waits for this one's socket.
wait_until(60, lambda: os.path.exists(os.path.join(data, "api.sock")), "no control socket")
bridge = Bridge()
init = bridge.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": client, "version": "1"}})
if "result" not in init:
    fail(f"initialize: {init}")
bridge.p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
bridge.p.stdin.flush()


def terminals():
    reply = bridge.call("tools/call", {"name": "list_sessions", "arguments": {}})
    result = reply.get("result", {})
    if result.get("isError"):
        fail(f"list_sessions: {reply}")
    content = result.get("structuredContent", {})
    sessions = content.get("result", content.get("sessions", []))
    return {s.get("name"): s.get("terminals", []) for s in sessions if isinstance(s, dict)}


def both_listed():
    listed = terminals()
    shown, hidden = listed.get("Shown"), listed.get("Hidden")
    # The shown one has started, so the page has booted and answers for both.
    if shown and hidden and shown[0].get("terminal") is not None and shown[0].get("process"):
        return listed
    return None


listed = wait_until(60, both_listed, "the restored window's two sessions weren't listed")
hidden = listed["Hidden"][0]
if hidden.get("terminal") is not None:
    fail(f"the hidden session's terminal started: {listed}")
if hidden.get("process") != "bash":
    fail(f"the unstarted terminal's process is {hidden.get('process')!r}, not 'bash': {listed}")
warning = (f'shell "{unusable}" (Options \u203a Terminals \u203a Shell) can\'t be started; '
           "using the login shell")
said = open(os.path.join(work, "app.err"), encoding="utf-8").read().splitlines().count(warning)
if said != 1:
    fail(f"the unusable shell was said {said} times at start, not once")
end_everything()
print("first_shell_name: passed")

# The MCP bridge as the windowed tests talk to it: one JSON message a line on its standard input,
# and the answer to one id read from its standard output within a bound.
import json, os, select, time


class BridgeLines:
    def __init__(self, popen, fail):
        self.p = popen
        self.fail = fail
        self.buffer = b""

    def send(self, message):
        self.p.stdin.write((json.dumps(message) + "\n").encode())
        self.p.stdin.flush()

    def answer(self, wanted_id, seconds, what=None):
        what = what or f"request {wanted_id}"
        deadline = time.monotonic() + seconds
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                reply = json.loads(line)
                if reply.get("id") == wanted_id:
                    return reply
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail(f"no answer to {what} within {seconds}s")
            ready, _, _ = select.select([self.p.stdout], [], [], left)
            if ready:
                chunk = os.read(self.p.stdout.fileno(), 65536)
                if not chunk:
                    self.fail(f"the bridge closed its output before answering {what}")
                self.buffer += chunk

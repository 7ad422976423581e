#!/usr/bin/env python3
"""A loopback HTTPS server for updater tests: serves the files of a folder, prints its port and
ends by itself after a bounded time.

Paths: /<file> the file with its length; /nolength/<file> without a length (the body ends with
the connection); /redirect/<path> answers 302 to /<path>; /stall/<file> sends the headers of
<file> and then not a byte until the server ends; /trickle/<file> sends the headers of <file> and
then one byte of it every tenth of a second; /missing 404s.
"""
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        root = self.server.root
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with_length = True
        stall = False
        trickle = False
        if path.startswith("/stall/"):
            stall = True
            path = "/" + path[len("/stall/"):]
        if path.startswith("/trickle/"):
            trickle = True
            path = "/" + path[len("/trickle/"):]
        if path.startswith("/nolength/"):
            with_length = False
            path = "/" + path[len("/nolength/"):]
        name = os.path.normpath(path.lstrip("/"))
        full = os.path.join(root, name)
        if name.startswith("..") or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(full, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stall:
            self.wfile.flush()
            time.sleep(self.server.lifetime)
            return
        if trickle:
            try:
                for at in range(len(body)):
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        for at in range(0, len(body), 65536):
            self.wfile.write(body[at:at + 65536])


def main():
    root, cert, key, lifetime = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = root
    server.lifetime = lifetime
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    server.serve_forever()


if __name__ == "__main__":
    main()

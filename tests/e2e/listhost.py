#!/usr/bin/env python3
"""A mailing list's web server on the internet side for the end-to-end
tests: a network namespace with a 198.51.100.x address (tests/integration/
testnet.py), a throwaway CA, a host name unique to this run in /etc/hosts,
and an HTTPS server in the namespace that records every request (method,
path, Content-Type, body) as one JSON line and answers 200.

Prints one JSON line {"host", "ca", "log"} once the server is ready, then
waits until its standard input closes (or SIGTERM) and removes everything it
made. Needs root; without it, prints {"skip": reason} and exits 0.
"""

import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import testnet  # noqa: E402

SERVER_PY = r'''
import http.server, json, ssl, sys
log_path, cert, key = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def handle_one(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "type": self.headers.get("Content-Type", ""), "body": body}) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0"); self.send_header("Connection", "close"); self.end_headers()
    do_POST = do_GET = handle_one
srv = http.server.ThreadingHTTPServer(("0.0.0.0", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
'''


def main():
    if os.geteuid() != 0:
        print(json.dumps({"skip": "needs root for a network namespace, a veth pair and /etc/hosts lines"}), flush=True)
        return 0
    net = testnet.TestNet("e2elist")
    host = "list-%d.test" % os.getpid()

    def stop(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, stop)
    try:
        net.up()
        cert, key = net.cert(host)
        net.hosts({host: net.addr})
        log = os.path.join(net.dir, "requests.jsonl")
        open(log, "w").close()
        server = os.path.join(net.dir, "server.py")
        with open(server, "w") as f:
            f.write(SERVER_PY)
        net.spawn([sys.executable, server, log, cert, key])
        print(json.dumps({"host": host, "ca": net.ca, "log": log}), flush=True)
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    finally:
        net.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())

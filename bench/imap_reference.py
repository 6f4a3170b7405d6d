#!/usr/bin/env python3
"""Reference IMAP client for bench/imap_fetch_page: the same UID FETCH as the
C++ client, through Python's imaplib, in the same run.

  imap_reference.py time <user> <password> <folder> <uid-set> <items> <rounds>
      Prints the time of each UID FETCH in milliseconds (after one warm-up).
  imap_reference.py capture <user> <password> <folder> <uid-set> <items> <file>
      Writes the server's raw response bytes of one UID FETCH to <file>.
"""
import imaplib
import socket
import ssl
import statistics
import sys
import time

HOST, PORT, SNI = "127.0.0.1", 143, "mail.vexlo.test"


def context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def timed(user, password, folder, uids, items, rounds):
    c = imaplib.IMAP4(HOST, PORT)
    c.starttls(context())
    c.login(user, password)
    typ, _ = c.select(quote(folder))
    assert typ == "OK"
    c.uid("FETCH", uids, items)  # warm-up, as the C++ side does
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        typ, data = c.uid("FETCH", uids, items)
        times.append((time.perf_counter() - t0) * 1000)
        assert typ == "OK" and data
    c.logout()
    print(" ".join("%.3f" % t for t in times))


def capture(user, password, folder, uids, items, path):
    raw = socket.create_connection((HOST, PORT))
    f = raw.makefile("rb")
    f.readline()
    raw.sendall(b"a STARTTLS\r\n")
    while not f.readline().startswith(b"a "):
        pass
    s = context().wrap_socket(raw, server_hostname=SNI)
    buf = b""

    def command(tag, line):
        nonlocal buf
        s.sendall(tag + b" " + line + b"\r\n")
        out = b""
        while True:
            while b"\r\n" not in buf:
                buf += s.recv(65536)
            line_end = buf.index(b"\r\n") + 2
            resp = buf[:line_end]
            buf = buf[line_end:]
            out += resp
            if resp.endswith(b"}\r\n") and b"{" in resp:
                n = int(resp[resp.rindex(b"{") + 1:-3].rstrip(b"+"))
                while len(buf) < n:
                    buf += s.recv(65536)
                out += buf[:n]
                buf = buf[n:]
                continue
            if resp.startswith(tag + b" "):
                return out

    command(b"b", b"LOGIN " + quote(user).encode() + b" " + quote(password).encode())
    command(b"c", b"SELECT " + quote(folder).encode())
    out = command(b"d", b"UID FETCH " + uids.encode() + b" " + items.encode())
    with open(path, "wb") as fh:
        fh.write(out)
    s.sendall(b"e LOGOUT\r\n")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "time":
        timed(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], int(sys.argv[7]))
    else:
        capture(*sys.argv[2:8])

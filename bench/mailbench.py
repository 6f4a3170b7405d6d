"""What the benchmarks against the local mail stack (scripts/mailstack.sh)
share: a webmail root of their own with mailboxes made for the run, starting
and stopping the program, its HTTP API and IMAP logins.

Import it after putting this directory on sys.path:

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import mailbench
"""

import http.client
import imaplib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "scripts"))
sys.path.insert(0, SCRIPTS)
from webmail_listen import listening_port  # noqa: E402

MASTER_FILE = "/var/lib/vexlo-test/etc/webmail-master.pass"
VMAIL = "/var/lib/vexlo-mail/vmail"


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)


def tls():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def known(addr, pw, root):
    """Waits until Dovecot knows the mailbox and its password (adding it again meanwhile)."""
    for _ in range(30):
        if (subprocess.run(["doveadm", "user", addr], capture_output=True).returncode == 0 and
                subprocess.run(["doveadm", "auth", "test", addr, pw], capture_output=True).returncode == 0):
            return
        time.sleep(1.1)
        fixture("adduser", root, addr, pw)
    sys.exit("Dovecot does not know " + addr)


class BenchRoot:
    """A webmail root of its own (a fresh temporary directory) and the
    mailboxes made for the run. Leaving the `with` block deletes both."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.made = []
        try:
            fixture("root", self.path, "--master-file", MASTER_FILE)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise

    def add_users(self, boxes):
        """Makes each (address, password) and waits until Dovecot knows them all."""
        for addr, pw in boxes:
            fixture("adduser", self.path, addr, pw)
            self.made.append(addr)
        for addr, pw in boxes:
            known(addr, pw, self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for addr in self.made:
            subprocess.run([sys.executable, os.path.join(SCRIPTS, "mailfixture.py"), "deluser", self.path, addr],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.path, ignore_errors=True)
        return False


def post(port, path, body, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    h = {"Content-Type": "application/json"}
    if cookie:
        h["Cookie"] = "webmail_session=" + cookie
    c.request("POST", path, body=body, headers=h)
    r = c.getresponse()
    data = r.read()
    headers = dict(r.getheaders())
    c.close()
    return r.status, data, headers


def wait_healthy(port):
    for _ in range(300):
        try:
            if post(port, "/healthz", b"")[0] == 200:
                return
        except OSError:
            time.sleep(0.1)


def start(binary, root, log_name="stderr.txt", healthy=False):
    """Starts the program on root, on a port of its choosing read from its
    log (one log per process). With healthy, also waits for /healthz.
    Returns (process, port)."""
    log_path = os.path.join(root, log_name)
    with open(log_path, "ab") as log:
        proc = subprocess.Popen([binary, "-root", root], stdout=subprocess.DEVNULL, stderr=log,
                                env=dict(os.environ, VEXLO_WEBMAIL_PORT="0"))
    port = listening_port(log_path, proc)
    if healthy:
        wait_healthy(port)
    return proc, port


def stop(proc):
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def login(port, addr, pw):
    """Signs the mailbox in; returns the session cookie's value."""
    status, data, headers = post(port, "/api/login", json.dumps({"address": addr, "password": pw}))
    assert status == 200, (status, data)
    return re.search(r"webmail_session=([^;]+)", headers["Set-Cookie"]).group(1)


def imap(addr, pw):
    c = imaplib.IMAP4("127.0.0.1", 143)
    c.starttls(ssl_context=tls())
    c.login(addr, pw)
    return c


def message_count(c, folder):
    typ, d = c.status(folder, "(MESSAGES)")
    return int(d[0].decode().split("MESSAGES")[1].strip(" )"))


def write_json_as(path, data, owner):
    """Replaces path by data as JSON (mode 0600), owned like the file or directory owner."""
    st = os.stat(owner)
    with open(path + ".tmp", "w") as f:
        json.dump(data, f, indent=2)
    os.chown(path + ".tmp", st.st_uid, st.st_gid)
    os.chmod(path + ".tmp", 0o600)
    os.rename(path + ".tmp", path)

"""Internet hosts for end-to-end tests of outbound HTTPS (push services,
list servers, AI providers): a network namespace with an address in
198.51.100.0/24 (documentation range: the outbound guard treats it as
public, nothing routes it off this machine), a veth pair to it, a throwaway
CA with certificates for test names, /etc/hosts lines for those names, and
servers started inside the namespace. Also counting listeners on addresses
the guard must refuse (loopback, private, this host's own), to prove that no
connection is made.

Needs root. Everything made is removed by down(), also after a failure;
names carry the test's tag (unique per run) so parallel runs never collide.
"""

import fcntl
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HOSTS = "/etc/hosts"
SKIP = 77  # ctest's SKIP_RETURN_CODE for the tests using this


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def pid_addr(prefix):
    """An address under prefix ("127.77", "10.213") unique to this process."""
    pid = os.getpid()
    return "%s.%d.%d" % (prefix, pid // 250 % 250, pid % 250 + 1)


def _edit_hosts(change):
    """Read-modify-write of /etc/hosts under an exclusive lock (other tests
    edit it too)."""
    with open(HOSTS, "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            lines = f.readlines()
            new = change(lines)
            if new != lines:
                f.seek(0)
                f.writelines(new)
                f.truncate()
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


class TestNet:
    """One run's namespace, CA, host names and servers."""

    def __init__(self, tag):
        self.tag = "%s-%d" % (tag, os.getpid())
        self.dir = tempfile.mkdtemp(prefix="wm-%s-" % tag)
        short = "%s%d" % (tag[:3], os.getpid() % 1000000)
        self.ns = self.tag
        self.veth_h, self.veth_n = short + "h", short + "n"
        self.servers = []
        self.listeners = []
        self.accepted = {}
        self.made = False
        self.hosts_added = False
        self.ca = os.path.join(self.dir, "ca.pem")

    # ---- set-up ----------------------------------------------------------

    def _free_subnet(self):
        """A /30 of 198.51.100.0/24 no interface of this host uses."""
        out = subprocess.run(["ip", "-o", "-4", "addr"], check=True, capture_output=True, text=True).stdout
        used = {line.split()[3].split("/")[0] for line in out.splitlines()}
        start = (os.getpid() % 60) * 4
        for i in range(64):
            net = (start + 4 * i) % 256
            if net == 0:
                continue
            host, peer = "198.51.100.%d" % (net + 1), "198.51.100.%d" % (net + 2)
            if host not in used and peer not in used:
                return host, peer
        raise RuntimeError("no free 198.51.100.x/30")

    def up(self):
        """The namespace (its address: self.addr; this host's end of the
        veth: self.host_addr) and the CA (self.ca)."""
        self.made = True
        self.host_addr, self.addr = self._free_subnet()
        run("ip", "netns", "add", self.ns)
        run("ip", "link", "add", self.veth_h, "type", "veth", "peer", "name", self.veth_n)
        run("ip", "link", "set", self.veth_n, "netns", self.ns)
        run("ip", "addr", "add", self.host_addr + "/30", "dev", self.veth_h)
        run("ip", "link", "set", self.veth_h, "up")
        run("ip", "-n", self.ns, "addr", "add", self.addr + "/30", "dev", self.veth_n)
        run("ip", "-n", self.ns, "link", "set", self.veth_n, "up")
        run("ip", "-n", self.ns, "link", "set", "lo", "up")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-days", "1", "-subj", "/CN=test CA " + self.tag, "-keyout", os.path.join(self.dir, "ca.key"),
            "-out", self.ca)
        return self

    def cert(self, name):
        """A certificate for name signed by the CA: (cert file, key file)."""
        d = self.dir
        key, csr, pem, ext = (os.path.join(d, name + s) for s in (".key", ".csr", ".pem", ".cnf"))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-subj", "/CN=" + name, "-keyout", key, "-out", csr)
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % name)
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", os.path.join(d, "ca.key"),
            "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", pem)
        return pem, key

    def hosts(self, names):
        """Adds /etc/hosts lines: names is {host name: address}."""
        self.hosts_added = True
        mark = "# " + self.tag
        _edit_hosts(lambda lines: lines + ["%s %s %s\n" % (a, n, mark) for n, a in names.items()])

    def spawn(self, argv):
        """Starts argv inside the namespace and waits for its "ready" line."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, *argv], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.servers.append(p)
        line = p.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError("test server did not start: " + line + p.stderr.read())
        return p

    def counting_listener(self, addr, port=443):
        """A listener on addr:port of this host that counts the connections
        it accepts (self.accepted[addr]): a loopback address or this host's
        end of the veth (self.host_addr)."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(8)
        self.accepted[addr] = 0
        self.listeners.append(s)
        threading.Thread(target=self._count, args=(s, addr), daemon=True).start()

    def _count(self, s, addr):
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            self.accepted[addr] += 1
            c.close()

    # ---- clean-up --------------------------------------------------------

    def down(self):
        """Removes everything this run made; each step on its own."""
        for s in self.listeners:
            try:
                s.close()
            except OSError:
                pass
        for p in self.servers:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if self.made:
            run("ip", "link", "del", self.veth_h, check=False)
            run("ip", "netns", "del", self.ns, check=False)
        if self.hosts_added:
            mark = "# " + self.tag
            try:
                _edit_hosts(lambda lines: [l for l in lines if not l.rstrip().endswith(mark)])
            except OSError as e:
                print("could not clean %s: %s" % (HOSTS, e), file=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)


def read_jsonl(path):
    with open(path) as f:
        return [json.loads(l) for l in f if l.strip()]

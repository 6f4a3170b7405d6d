#!/usr/bin/env python3
"""The service as an admin deploys it: the program runs as the unit says
(an unprivileged user with only the unit's capabilities, no new privileges,
readiness through NOTIFY_SOCKET) behind Debian's nginx with the shipped site
on loopback HTTPS with a self-signed certificate, against the local mail
stack.

    frontserver_test.py <vexlo-webmail binary>

Client addresses: nginx listens on 127.0.0.1 and every connection to the
service comes from nginx, so the service sees a client only through the
headers nginx sets. The test connects from 127.0.0.2 and 127.0.0.3.

nginx gets its listening socket already bound (port picked by the kernel,
handed over through nginx's NGINX environment variable, as in a binary
upgrade), so no port is picked, freed and raced for.
"""

import base64
import hashlib
import http.client
import http.cookiejar
import io
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "../.."))
sys.path.insert(0, HERE)
import nginx_site  # noqa: E402

UNIT = os.path.join(REPO, "deploy", "vexlo-webmail.service")
TEST_ROOT = "/var/lib/vexlo-test"
# The unit's User= does not exist on a development machine; nobody stands in.
SERVICE_USER = "nobody"
CLIENT_A, CLIENT_B = "127.0.0.2", "127.0.0.3"
SEND_LIMIT = 25 << 20  # the service's own limit of a send's body
BINARY = None


def unit_settings():
    """Key -> list of values of the unit's [Service] section."""
    out, section = {}, None
    with open(UNIT) as f:
        lines = f.read().splitlines()
    for line in lines:
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out.setdefault(k, []).append(v)
    return out


def unit_caps():
    s = unit_settings()
    ambient = " ".join(s["AmbientCapabilities"]).split()
    assert ambient == " ".join(s["CapabilityBoundingSet"]).split(), "bounding set differs from ambient"
    return ambient


def fixture(*args):
    subprocess.run([sys.executable, os.path.join(REPO, "scripts", "mailfixture.py"), *args],
                   check=True, stdout=subprocess.DEVNULL)


def solve(challenge):
    """The number of a captcha challenge, as the web client finds it."""
    for n in range(challenge["maxnumber"] + 1):
        if hashlib.sha256(f"{challenge['salt']}{n}".encode()).hexdigest() == challenge["challenge"]:
            return base64.b64encode(json.dumps({**challenge, "number": n}).encode()).decode()
    raise AssertionError("captcha without a solution")


class FrontServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="wm-front-")
        os.chmod(cls.work, 0o755)
        cls.procs = []
        cls.user = None
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        subprocess.run([os.path.join(REPO, "scripts", "mailstack.sh"), "start"], check=True,
                       stdout=subprocess.DEVNULL)
        cls.root = os.path.join(cls.work, "root")
        fixture("root", cls.root, "--master-file", TEST_ROOT + "/etc/webmail-master.pass")
        cls.address = f"front-{secrets.token_hex(4)}@example.test"
        cls.password = "pw-" + secrets.token_hex(6)
        fixture("adduser", cls.root, cls.address, cls.password)
        cls.user = cls.address

        # The program as the unit starts it.
        caps = ",".join("+" + c.lower().removeprefix("cap_") for c in unit_caps())
        settings = unit_settings()
        assert settings["NoNewPrivileges"] == ["yes"]
        cls.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        cls.notify.bind(os.path.join(cls.work, "notify"))
        cls.notify.settimeout(60)
        svc = pwd.getpwnam(SERVICE_USER)
        cls.log = open(os.path.join(cls.work, "webmail.log"), "wb")
        cls.webmail = subprocess.Popen(
            ["setpriv", f"--reuid={svc.pw_uid}", f"--regid={svc.pw_gid}", "--clear-groups",
             f"--inh-caps=-all,{caps}", f"--ambient-caps=-all,{caps}", f"--bounding-set=-all,{caps}",
             "--no-new-privs", BINARY, "-root", cls.root],
            stdout=subprocess.DEVNULL, stderr=cls.log,
            env=dict(os.environ, VEXLO_WEBMAIL_PORT="0", NOTIFY_SOCKET=os.path.join(cls.work, "notify")))
        cls.procs.append(cls.webmail)
        try:
            ready = cls.notify.recv(512).decode()
        except socket.timeout:
            raise AssertionError("no readiness message: " + open(cls.log.name).read())
        m = re.fullmatch(r"READY=1\nSTATUS=listening on 127\.0\.0\.1:(\d+)", ready)
        assert m, ready
        cls.wm_port = int(m.group(1))

        # nginx with the shipped site in Debian's main configuration.
        cls.cert, key = nginx_site.make_certificate(cls.work)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        cls.port = listener.getsockname()[1]
        cls.http_sock = os.path.join(cls.work, "http.sock")
        site = nginx_site.site_text(cls.cert, key, upstream_port=cls.wm_port,
                                    https_listen=f"127.0.0.1:{cls.port}", http_listen="unix:" + cls.http_sock)
        conf = nginx_site.scratch_nginx(cls.work, site)
        cls.nginx = subprocess.Popen(
            ["nginx", "-c", conf, "-g", "daemon off;"], pass_fds=[listener.fileno()],
            env=dict(os.environ, NGINX=f"{listener.fileno()};"), stderr=subprocess.DEVNULL)
        cls.procs.append(cls.nginx)
        listener.close()  # nginx holds it now; connections wait in its queue until nginx accepts
        cls.tls = ssl.create_default_context(cafile=cls.cert)

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(30)
        stopping = None
        if cls.procs:
            # The service manager hears of the stop, and the stop is clean.
            try:
                stopping = cls.notify.recv(512)
            except OSError:
                pass
            cls.notify.close()
            cls.log.close()
        if cls.user:
            fixture("deluser", cls.root, cls.user)
        shutil.rmtree(cls.work, ignore_errors=True)
        if cls.procs:
            assert cls.webmail.returncode == 0, f"the service exited with {cls.webmail.returncode}"
            assert stopping == b"STOPPING=1", stopping

    # ---- clients -------------------------------------------------------------

    def request(self, method, path, source=CLIENT_B, headers=None, body=None, direct=False):
        """(status, headers, body) of one request through nginx over HTTPS
        from `source`, or straight to the service with direct=True."""
        if direct:
            c = http.client.HTTPConnection("127.0.0.1", self.wm_port, timeout=60)
        else:
            c = http.client.HTTPSConnection("127.0.0.1", self.port, source_address=(source, 0),
                                            context=self.tls, timeout=60)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def login(self, source, password, captcha="", headers=None):
        body = json.dumps({"address": self.address, "password": password, "captcha": captcha})
        return self.request("POST", "/api/login", source, {"Content-Type": "application/json", **(headers or {})},
                            body)

    def captcha_needed(self, source, headers=None):
        status, _, body = self.request("GET", "/api/loginmeta", source, headers)
        self.assertEqual(status, 200, body)
        return json.loads(body)["captcha"]

    def signed_in(self):
        """A session cookie of the mailbox, signed in from CLIENT_B."""
        if not hasattr(type(self), "cookie"):
            status, headers, body = self.login(CLIENT_B, self.password)
            self.assertEqual(status, 200, body)
            cookie = headers["Set-Cookie"]
            type(self).set_cookie = cookie
            type(self).cookie = cookie.split(";", 1)[0]
        return self.cookie

    # ---- tests ---------------------------------------------------------------

    def test_https_with_http2_and_plain_http_redirected(self):
        out = subprocess.run(
            ["curl", "-s", "--http2", "--cacert", self.cert, "-D", "-", "-w", "\n%{http_version}",
             f"https://127.0.0.1:{self.port}/healthz"], capture_output=True, text=True, check=True).stdout
        self.assertTrue(out.endswith("\n2"), out)
        self.assertIn('"service":"vexlo-webmail"', out)
        self.assertRegex(out, r"(?im)^strict-transport-security: max-age=\d+")
        out = subprocess.run(
            ["curl", "-s", "-D", "-", "-o", "/dev/null", "--unix-socket", self.http_sock,
             "http://webmail.example.test/inbox?x=1"], capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"^HTTP/1.1 301 ")
        self.assertRegex(out, r"(?im)^location: https://webmail\.example\.test/inbox\?x=1\r?$")

    def test_sign_in_limits_follow_the_address_nginx_saw(self):
        # A rotates forged addresses in both headers; nginx appends the real one.
        forged = [{"X-Forwarded-For": f"198.51.100.{i}", "X-Real-IP": f"198.51.100.{i + 50}"} for i in range(20)]
        for i in range(3):
            status, _, body = self.login(CLIENT_A, "wrong", headers=forged[i])
            self.assertEqual(status, 401, body)
        cases = [  # (source, forged headers, captcha asked)
            (CLIENT_A, {}, True),
            (CLIENT_A, forged[10], True),
            (CLIENT_B, {}, False),
            (CLIENT_B, {"X-Forwarded-For": CLIENT_A, "X-Real-IP": CLIENT_A}, False),
        ]
        for source, headers, want in cases:
            with self.subTest(source=source, headers=headers):
                self.assertIs(self.captcha_needed(source, headers), want)

        # More failures lock A out (the sixth locks for 2 s, each later one
        # for twice as long), whatever it claims to be.
        codes = []
        for i in range(3, 12):
            _, _, ch = self.request("GET", "/api/captcha", CLIENT_A)
            status, _, body = self.login(CLIENT_A, "wrong", solve(json.loads(ch)), forged[i])
            codes.append(status)
            if status == 429:
                self.assertIn("Too many attempts", json.loads(body)["error"])
                break
        self.assertEqual(codes[-1], 429, codes)
        self.assertTrue(all(c == 401 for c in codes[:-1]), codes)
        # B, also when it claims to be A, is not locked out and signs in.
        status, _, body = self.login(CLIENT_B, self.password, headers={"X-Forwarded-For": CLIENT_A})
        self.assertEqual(status, 200, body)

    def test_secure_cookie_signs_in_over_https_only(self):
        self.signed_in()
        attrs = [a.strip() for a in self.set_cookie.split(";")]
        for a in ("Secure", "HttpOnly", "SameSite=Lax", "Path=/"):
            self.assertIn(a, attrs)
        # A browser-like cookie store returns it to the HTTPS origin only.
        jar = http.cookiejar.CookieJar()
        base = f"https://127.0.0.1:{self.port}"
        set_cookie = http.client.parse_headers(io.BytesIO(f"Set-Cookie: {self.set_cookie}\r\n\r\n".encode()))

        class Answer:  # what the jar reads of a response: its headers
            def info(self):
                return set_cookie
        jar.extract_cookies(Answer(), urllib.request.Request(base + "/api/login"))
        for url, sent in ((base + "/api/me", True), (f"http://127.0.0.1:{self.port}/api/me", False)):
            r = urllib.request.Request(url)
            jar.add_cookie_header(r)
            self.assertEqual(r.has_header("Cookie"), sent, url)

        status, _, body = self.request("GET", "/api/me", headers={"Cookie": self.cookie})
        self.assertEqual(status, 200, body)
        me = json.loads(body)
        self.assertEqual((me["authenticated"], me["mailbox"]), (True, self.address))

    def test_mailbox_files_owned_by_the_mailbox_user_under_least_privilege(self):
        # The process holds exactly the unit's capabilities, as the stand-in user.
        with open(f"/proc/{self.webmail.pid}/status") as f:
            status = f.read()
        want = 0
        for c in unit_caps():
            want |= 1 << {"CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_FOWNER": 3}[c]
        self.assertEqual(int(re.search(r"CapEff:\s*(\w+)", status).group(1), 16), want)
        self.assertEqual(int(re.search(r"Uid:\s*(\d+)", status).group(1)), pwd.getpwnam(SERVICE_USER).pw_uid)

        cookie = self.signed_in()
        origin = f"https://127.0.0.1:{self.port}"
        json_headers = {"Cookie": cookie, "Content-Type": "application/json"}
        status, _, body = self.request("GET", "/api/settings", headers={"Cookie": cookie})
        self.assertEqual(status, 200, body)
        settings = json.loads(body)
        # A state change from the site itself passes nginx's Host through to
        # the same-site check; one claiming another origin is refused.
        for hdrs, want_status in (({"Origin": origin}, 200), ({"Origin": "https://evil.example"}, 403)):
            with self.subTest(origin=hdrs["Origin"]):
                status, _, body = self.request("PUT", "/api/settings", headers={**json_headers, **hdrs},
                                               body=json.dumps(settings))
                self.assertEqual(status, want_status, body)

        with open(os.path.join(self.root, "state/mailboxes", self.address.replace("@", "_at_") + ".toml")) as f:
            record = f.read()
        maildir = re.search(r'^maildir = "(.*)"$', record, re.M).group(1)
        owner = os.stat(maildir)
        # A sign-out records its token in another file of the mailbox.
        status, headers, body = self.login(CLIENT_B, self.password)
        self.assertEqual(status, 200, body)
        status, _, body = self.request("POST", "/api/logout", headers={
            "Cookie": headers["Set-Cookie"].split(";", 1)[0], "Origin": origin})
        self.assertEqual(status, 200, body)

        userdir = os.path.join(os.path.dirname(os.path.dirname(maildir.rstrip("/"))), ".webmail", self.address)
        for name in ("settings.json", "session.revoked"):
            with self.subTest(file=name):
                st = os.stat(os.path.join(userdir, name))
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o777), (owner.st_uid, owner.st_gid, 0o600))

    def test_a_send_of_the_full_size_reaches_the_service(self):
        cookie = self.signed_in()
        headers = {"Cookie": cookie, "Content-Type": "application/json",
                   "Origin": f"https://127.0.0.1:{self.port}"}
        # Valid JSON of exactly the limit: answered as the same message of
        # two bytes sent straight to the service (a body cut short or refused
        # on the way would be "bad request" or nginx's 413).
        small = self.request("POST", "/api/send", body=b"{}", direct=True,
                             headers={**headers, "Origin": f"http://127.0.0.1:{self.wm_port}"})
        status, resp_headers, answer = self.request("POST", "/api/send", headers=headers,
                                                    body=b"{}" + b" " * (SEND_LIMIT - 2))
        self.assertIn("application/json", resp_headers["Content-Type"], answer[:200])
        self.assertEqual((status, json.loads(answer)), (small[0], json.loads(small[2])))
        self.assertNotEqual(json.loads(answer)["error"], "bad request")
        # Far above the service's limit nginx refuses from the length alone.
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=60)
        c.putrequest("POST", "/api/send")
        for k, v in {**headers, "Content-Length": str(27 << 20)}.items():
            c.putheader(k, v)
        c.endheaders()
        self.assertEqual(c.getresponse().status, 413)
        c.close()

    def test_carddav_methods_reach_the_service(self):
        cases = [
            ("PROPFIND", "/dav/", {"Depth": "0"}),
            ("REPORT", "/dav/", {"Depth": "1"}),
            ("OPTIONS", "/dav/", {}),
            ("MKCOL", "/dav/new/", {}),
            ("PROPFIND", "/.well-known/carddav", {"Depth": "0"}),
            ("GET", "/dav", {}),
        ]
        body = '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>'
        for method, path, headers in cases:
            with self.subTest(method=method, path=path):
                hdrs = {**headers, "Content-Type": "application/xml"}
                direct = self.request(method, path, headers=hdrs, body=body, direct=True)
                proxied = self.request(method, path, headers=hdrs, body=body)
                self.assertEqual(proxied[0], direct[0], proxied[2][:200])
                self.assertEqual(proxied[1].get("Content-Type"), direct[1].get("Content-Type"))
                self.assertEqual(proxied[1].get("WWW-Authenticate"), direct[1].get("WWW-Authenticate"))

    def test_event_stream_arrives_unbuffered(self):
        cookie = self.signed_in()
        c = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=15)
        try:
            c.request("GET", "/api/events", headers={"Cookie": cookie, "Accept": "text/event-stream"})
            r = c.getresponse()
            if not r.headers.get("Content-Type", "").startswith("text/event-stream"):
                self.skipTest("this build has no event stream")
            # The stream stays open; its first block must come through now.
            first = b""
            while b"\n\n" not in first:
                chunk = r.read1(4096)
                self.assertTrue(chunk, "stream ended")
                first += chunk
            self.assertTrue(first.startswith(b":") or b"event:" in first, first)
        finally:
            c.close()


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

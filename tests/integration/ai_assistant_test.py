#!/usr/bin/env python3
"""The assistant through the real vexlo-webmail binary and the local mail
stack. The host's provider is a scripted HTTPS server of this test on
127.0.0.1 (a throwaway certificate trusted through VEXLO_WEBMAIL_EXTRA_CA);
every request it receives is recorded, so the prompts, model, headers and
mail text sent are checked exactly. Owner endpoints over http or on private
addresses are refused without a request; ai.json holds the key sealed.

Usage: ai_assistant_test.py <path to vexlo-webmail>
"""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import read_routes_test as base  # noqa: E402  (the shared binary and mailbox harness)

VMAIL_WEBMAIL = "/var/lib/vexlo-mail/vmail/.webmail"
SUMMARY_PROMPT = ("You are a concise email assistant. Summarise the email in 3 short bullet points, then a "
                  "one-line 'Action:' with what the reader should do (or 'Action: none'). Plain text only.")
TASKS_PROMPT = ("Extract concrete action items and deadlines from the email. Return each on its own line "
                "starting with '- '. If there are none, reply exactly 'No action items.'")
REPLY_PROMPT = ("You draft email replies for the user. Write only the reply body (no subject, no quoted "
                "text), matching a natural professional-but-warm tone. Keep it concise.")
REWRITE_PROMPT = "You rewrite the user's draft. Return ONLY the rewritten text, no commentary."
ASK_PROMPT = ("Answer the user's question using ONLY the provided email excerpts. Cite the excerpt numbers "
              "like [1]. If the excerpts don't answer it, say so.")


class Provider:
    """A chat-completions provider on 127.0.0.1 over TLS that records requests.

    `script`, when given, takes the decoded request body and returns the
    answer text (it may wait before answering); otherwise the answer names
    the model."""

    def __init__(self, workdir, script=None):
        self.cert = os.path.join(workdir, "provider.pem")
        key = os.path.join(workdir, "provider.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=provider", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", self.cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.seen = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with outer.lock:
                    outer.seen.append({"path": self.path, "headers": dict(self.headers.items()),
                                       "body": body})
                req = json.loads(body)
                text = script(req) if script else " answer from %s " % req["model"]
                answer = json.dumps({"choices": [{"message": {"role": "assistant", "content": text}}]})
                data = answer.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def requests(self):
        with self.lock:
            return list(self.seen)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class AIServer(base.Server):
    """The binary with the assistant on and the host's provider named."""

    def __init__(self, provider):
        self.provider = provider
        super().__init__("wm-ai-", {"VEXLO_WEBMAIL_EXTRA_CA": provider.cert})

    def configure(self):
        conf = os.path.join(self.dir, "etc", "config.toml")
        with open(conf) as f:
            text = f.read()
        text = text.replace("  ai_enabled = false\n",
                            "  ai_enabled = true\n  ai_base_url = \"https://127.0.0.1:%d/ok/v1\"\n"
                            "  ai_model = \"host-model\"\n  ai_api_key = \"host-key\"\n" % self.provider.port)
        with open(conf, "w") as f:
            f.write(text)


PROVIDER = None


def html_message(subject, sender="Ann Example <ann@example.test>"):
    return ("From: %s\nTo: bob@example.test\nSubject: %s\nDate: Tue, 01 Jul 2003 10:52:37 +0200\n"
            "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n"
            "<html><head><STYLE>.secret-css { color: red }</STYLE></head>\n"
            "<body><p>Please send the   quarterly report</p><SCRIPT>steal()</SCRIPT> by Friday.</body></html>\n"
            % (sender, subject))


class Assistant(base.MailboxCase):
    @classmethod
    def seed(cls):
        cls.append("INBOX", html_message("Quarterly report"))
        cls.append("INBOX", base.msg("Zebra migration", body="The zebras migrate north in spring.\n"))

    def uid_of(self, subject):
        for m in self.messages()["messages"]:
            if m["subject"] == subject:
                return m["uid"]
        self.fail("no message " + subject)

    def last_request(self, before):
        seen = PROVIDER.requests()
        self.assertEqual(len(seen), before + 1, "one provider request")
        r = seen[-1]
        return r, json.loads(r["body"])

    def check_chat(self, req, body, system, user, model="host-model", key="host-key"):
        self.assertEqual(req["path"], "/ok/v1/chat/completions")
        self.assertEqual(req["headers"].get("Authorization"), "Bearer " + key)
        self.assertEqual(req["headers"].get("Content-Type"), "application/json")
        self.assertEqual(body, {"max_tokens": 1024, "model": model, "temperature": 0.3,
                                "messages": [{"content": system, "role": "system"},
                                             {"content": user, "role": "user"}]})

    def test_1_config_and_the_sealed_key(self):
        status, cfg = self.client.get("/api/ai/config")
        self.assertEqual(status, 200, cfg)
        self.assertEqual(cfg, {"provider": "", "model": "", "baseURL": "", "hasKey": False,
                               "configured": False, "hostProvider": True})
        status, cfg = self.client.request("PUT", "/api/ai/config",
                                          {"provider": " OpenAI ", "apiKey": "sk-live-123\n", "model": "gpt-x"})[:2]
        self.assertEqual((status, cfg), (200, {"provider": "openai", "model": "gpt-x", "baseURL": "",
                                               "hasKey": True, "configured": True, "hostProvider": False}))
        path = os.path.join(VMAIL_WEBMAIL, self.address, "ai.json")
        with open(path) as f:
            stored = json.load(f)
        self.assertTrue(stored["apiKey"].startswith("enc:v1:"), stored)
        with open(path) as f:
            self.assertNotIn("sk-live-123", f.read())
        # Only the model changes; the key stays.
        status, cfg = self.client.request("PUT", "/api/ai/config",
                                          {"provider": "openai", "apiKey": "", "model": "gpt-y"})[:2]
        self.assertEqual((status, cfg["hasKey"], cfg["model"]), (200, True, "gpt-y"))
        self.assertNotIn("apiKey", cfg)
        # Other sites are refused.
        req = urllib.request.Request(base.SERVER.url("/api/ai/config"), method="GET")
        req.add_header("Cookie", self.client.cookie)
        req.add_header("Sec-Fetch-Site", "cross-site")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(e.exception.code, 403)
        # Removing the set-up.
        status, cfg = self.client.request("PUT", "/api/ai/config", {"provider": "", "apiKey": "x"})[:2]
        self.assertEqual((status, cfg["provider"], cfg["hasKey"], cfg["configured"]), (200, "", False, False))

    def test_2_owner_endpoints_must_be_https_and_public(self):
        uid = self.uid_of("Quarterly report")
        before = len(PROVIDER.requests())
        for url, want in (("http://127.0.0.1:%d/ok/v1" % PROVIDER.port, "the AI endpoint must be an https URL"),
                          ("https://127.0.0.1:%d/ok/v1" % PROVIDER.port,
                           "the AI endpoint points to a non-public address"),
                          ("https://10.20.30.40/v1", "the AI endpoint points to a non-public address")):
            status, cfg = self.client.request("PUT", "/api/ai/config",
                                              {"provider": "custom", "apiKey": "sk-1", "model": "m",
                                               "baseURL": url})[:2]
            self.assertEqual((status, cfg["configured"]), (200, True))
            self.assertEqual(self.client.post("/api/ai/summarize", {"folder": "INBOX", "uid": uid}),
                             (502, {"error": want}))
        self.assertEqual(len(PROVIDER.requests()), before, "nothing was sent")
        # An incomplete own set-up does not fall back to the host's provider.
        self.client.request("PUT", "/api/ai/config", {"provider": "custom", "apiKey": "", "model": ""})
        self.assertEqual(self.client.post("/api/ai/summarize", {"folder": "INBOX", "uid": uid}),
                         (403, {"error": "Set up your AI provider in Settings \u2192 AI first."}))
        self.client.request("PUT", "/api/ai/config", {"provider": ""})

    def test_3_message_features_through_the_host_provider(self):
        uid = self.uid_of("Quarterly report")
        text = "From: ann@example.test\nSubject: Quarterly report\n\nPlease send the quarterly report by Friday."
        for path, extra, system, user in (
                ("/api/ai/summarize", {}, SUMMARY_PROMPT, text),
                ("/api/ai/tasks", {}, TASKS_PROMPT, text),
                ("/api/ai/reply", {"instructions": "  say yes  "}, REPLY_PROMPT,
                 "Write say yes to this email:\n\n" + text),
                ("/api/ai/reply", {}, REPLY_PROMPT, "Write a brief, friendly reply to this email:\n\n" + text)):
            before = len(PROVIDER.requests())
            body = dict({"folder": "INBOX", "uid": uid}, **extra)
            self.assertEqual(self.client.post(path, body), (200, {"text": "answer from host-model"}), path)
            req, sent = self.last_request(before)
            self.check_chat(req, sent, system, user)
        self.assertEqual(self.client.post("/api/ai/summarize", {"folder": "INBOX", "uid": 0}),
                         (400, {"error": "bad request"}))
        self.assertEqual(self.client.request("GET", "/api/ai/summarize")[0], 405)

    def test_4_rewrite(self):
        before = len(PROVIDER.requests())
        self.assertEqual(self.client.post("/api/ai/rewrite", {"text": " hi there ", "mode": "Formal"}),
                         (200, {"text": "answer from host-model"}))
        req, sent = self.last_request(before)
        self.check_chat(req, sent, REWRITE_PROMPT, "Improve the writing:\n\n hi there ")
        status, body = self.client.post("/api/ai/rewrite", {"text": "x" * 24001, "mode": "fix"})
        self.assertEqual(status, 400, body)
        self.assertEqual(self.client.post("/api/ai/rewrite", {"text": "   "}), (400, {"error": "bad request"}))
        self.assertEqual(len(PROVIDER.requests()), before + 1)

    def test_4b_body_limits_and_other_sites(self):
        import http.client
        before = len(PROVIDER.requests())
        for path, limit in (("/api/ai/summarize", 4096), ("/api/ai/tasks", 4096), ("/api/ai/ask", 4096),
                            ("/api/ai/reply", 8192), ("/api/ai/rewrite", 65536)):
            # Only the head is sent: the server answers without reading a body over the limit.
            c = http.client.HTTPConnection("127.0.0.1", base.SERVER.port, timeout=60)
            c.putrequest("POST", path)
            c.putheader("Cookie", self.client.cookie)
            c.putheader("Content-Type", "application/json")
            c.putheader("Content-Length", str(limit + 1))
            c.endheaders()
            r = c.getresponse()
            self.assertEqual((r.status, json.loads(r.read())), (400, {"error": "bad request"}), path)
            c.close()
        req = urllib.request.Request(base.SERVER.url("/api/ai/rewrite"), data=b'{"text":"hi"}', method="POST")
        req.add_header("Cookie", self.client.cookie)
        req.add_header("Content-Type", "application/json")
        req.add_header("Sec-Fetch-Site", "cross-site")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(e.exception.code, 403)
        self.assertEqual(len(PROVIDER.requests()), before, "nothing reached the provider")

    def test_5_ask_over_the_index(self):
        deadline = time.time() + 120
        while True:
            status, st = self.client.get("/api/index/status")
            self.assertEqual(status, 200, st)
            if st["ready"] and not st["building"]:
                break
            self.assertLess(time.time(), deadline, "index never became ready")
            time.sleep(0.2)
        uid = self.uid_of("Zebra migration")
        before = len(PROVIDER.requests())
        status, body = self.client.post("/api/ai/ask", {"question": "when do zebras migrate?"})
        self.assertEqual(status, 200, body)
        self.assertEqual(body["answer"], "answer from host-model")
        self.assertEqual([(s["uid"], s["folder"], s["subject"], s["from"]) for s in body["sources"]],
                         [(uid, "INBOX", "Zebra migration", "Ann")])
        day = time.strftime("%Y-%m-%d", time.localtime(body["sources"][0]["date"]))
        req, sent = self.last_request(before)
        self.assertEqual(sent["messages"][0]["content"], ASK_PROMPT)
        user = sent["messages"][1]["content"]
        prefix = "Question: when do zebras migrate?\n\nExcerpts:\n[1] Ann \u2014 Zebra migration (%s): " % day
        self.assertTrue(user.startswith(prefix), user)
        self.assertIn("zebras migrate north", user)
        self.assertEqual(self.client.post("/api/ai/ask", {"question": "xylophonic quasar"}),
                         (200, {"answer": "I couldn't find anything relevant in your mail.", "sources": []}))
        self.assertEqual(len(PROVIDER.requests()), before + 1, "no call without hits")


def main():
    global PROVIDER
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    base.BINARY = sys.argv.pop(1)
    subprocess.run([os.path.join(base.SCRIPTS, "mailstack.sh"), "start"], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="wm-ai-ca-")
    PROVIDER = Provider(work)
    try:
        base.SERVER = AIServer(PROVIDER)
        try:
            unittest.main(verbosity=2)
        finally:
            base.SERVER.stop()
    finally:
        PROVIDER.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

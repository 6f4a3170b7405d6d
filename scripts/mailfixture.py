#!/usr/bin/env python3
"""Host-suite fixtures for the local mail stack (scripts/mailstack.sh).

  mailfixture.py root <dir> [--master-file F] [--port N] [--hostname H]
      Make a host-suite root: etc/config.toml (kept when present),
      etc/webmail-master.pass (copied from F, or kept, or generated) and the
      state directories.
  mailfixture.py adduser <root> <address> <password> [--owner X] [--quota MB]
                 [--forward SRC=DEST1,DEST2 ...] [--keep-local]
      Create or update a mailbox: the Dovecot user, its maildir and the
      state/mailboxes record, plus optional state/forwards records (also
      routed by Postfix). Safe to run concurrently.
  mailfixture.py deluser <root> <address>
      Remove the mailbox, its mail, its webmail directory and its records.
  mailfixture.py masterhash <file>
      Print the Dovecot passdb hash of the password in <file>.

Runs as root; Python standard library only.
"""

import argparse
import contextlib
import datetime as dt
import fcntl
import grp
import os
import pwd
import re
import secrets
import shutil
import subprocess
import time
import sys
import warnings

STACK = "/var/lib/vexlo-mail"
VMAIL_DIR = STACK + "/vmail"
HOME_DIR = STACK + "/home"
USERS = STACK + "/users"
ALIASES = STACK + "/virtual_alias"
DOMAINS_FILE = STACK + "/domains"
LOCK = STACK + "/users.lock"
VMAIL_USER = "vmail"
DEFAULT_HOSTNAME = "mail.vexlo.test"

NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
PART_RE = re.compile(r"^[A-Za-z0-9._-]+$")
MASTER_RE = re.compile(r"^[0-9a-f]{48}\n$")


def die(msg):
    print("mailfixture: " + msg, file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- hashing

def sha512_crypt(password):
    """Dovecot's {SHA512-CRYPT} form of a password."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt  # removed in Python 3.13; openssl below then
        return "{SHA512-CRYPT}" + crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
    except ImportError:
        out = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n",
                             capture_output=True, text=True, check=True)
        return "{SHA512-CRYPT}" + out.stdout.strip()


# ---------------------------------------------------------------- files

def write_atomic(path, data, mode=0o600, uid=-1, gid=-1, fsync=True):
    d = os.path.dirname(path)
    tmp = os.path.join(d, ".%s-%s.tmp" % (os.path.basename(path), secrets.token_hex(6)))
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
            f.flush()
            if fsync:
                os.fsync(f.fileno())
        os.chmod(tmp, mode)
        if uid >= 0 or gid >= 0:
            os.chown(tmp, uid, gid)
        os.rename(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise
    if fsync:
        dfd = os.open(d, os.O_RDONLY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)


def make_dir(path, mode, uid=-1, gid=-1):
    os.makedirs(path, mode=mode, exist_ok=True)
    os.chmod(path, mode)
    if uid >= 0 or gid >= 0:
        os.chown(path, uid, gid)


@contextlib.contextmanager
def flocked(path):
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)


# ---------------------------------------------------------------- TOML

def toml_str(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif o < 0x20 or o == 0x7F:
            out.append("\\u%04X" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, dt.datetime):
        return v.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    return toml_str(str(v))


def toml_record(pairs):
    """A flat record, keys in the given order."""
    return "".join("%s = %s\n" % (k, toml_value(v)) for k, v in pairs)


def parse_record(text):
    """Reads back the flat records this tool writes (strings, ints, bools, string arrays)."""
    rec = {}
    for line in text.splitlines():
        m = re.match(r'^\s*([A-Za-z0-9_]+)\s*=\s*(.*)$', line)
        if not m:
            continue
        k, v = m.group(1), m.group(2).strip()
        if v.startswith('"'):
            rec[k] = bytes(v[1:-1], "utf-8").decode("unicode_escape")
        elif v.startswith("["):
            rec[k] = [x.strip().strip('"') for x in v[1:-1].split(",") if x.strip()]
        elif v in ("true", "false"):
            rec[k] = v == "true"
        elif re.match(r"^-?\d+$", v):
            rec[k] = int(v)
        else:
            rec[k] = v
    return rec


# ---------------------------------------------------------------- state store

def record_name(address):
    return address.replace("@", "_at_")


def snapshot(root, kind, name):
    cur = os.path.join(root, "state", kind, name + ".toml")
    try:
        with open(cur, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return
    bdir = os.path.join(root, "var", "backup", "state", kind, name)
    for d in (os.path.join(root, "var"), os.path.join(root, "var", "backup"),
              os.path.join(root, "var", "backup", "state"),
              os.path.join(root, "var", "backup", "state", kind), bdir):
        os.makedirs(d, mode=0o750, exist_ok=True)
    stamp = dt.datetime.now(dt.timezone.utc).strftime("%Y%m%dT%H%M%S.%f")
    write_atomic(os.path.join(bdir, stamp + ".toml"), data, 0o600, fsync=False)
    snaps = sorted(n for n in os.listdir(bdir)
                   if n.endswith(".toml") and os.path.isfile(os.path.join(bdir, n)))
    for n in snaps[:-10]:
        os.unlink(os.path.join(bdir, n))


def store_save(root, kind, name, text):
    if not NAME_RE.match(kind) or not NAME_RE.match(name):
        die("invalid record name %r/%r" % (kind, name))
    state = os.path.join(root, "state")
    with flocked(os.path.join(state, ".lock")):
        kdir = os.path.join(state, kind)
        os.makedirs(kdir, mode=0o750, exist_ok=True)
        snapshot(root, kind, name)
        write_atomic(os.path.join(kdir, name + ".toml"), text, 0o600)


def store_delete(root, kind, name):
    state = os.path.join(root, "state")
    path = os.path.join(state, kind, name + ".toml")
    with flocked(os.path.join(state, ".lock")):
        if os.path.exists(path):
            snapshot(root, kind, name)
            os.unlink(path)


def store_list(root, kind):
    kdir = os.path.join(root, "state", kind)
    try:
        names = os.listdir(kdir)
    except FileNotFoundError:
        return []
    return sorted(n[:-5] for n in names if n.endswith(".toml") and not n.startswith("."))


# ---------------------------------------------------------------- root

CONFIG_TEMPLATE = """\
restricted_usernames = ["root", "admin", "administrator", "postmaster", "hostmaster", "webmaster", "abuse", "mailer-daemon", "www-data", "vexlo"]

[vexlo]
  version = "3.8.2"
  channel = "stable"
  panel_host = "panel.vexlo.test"
  panel_port = 8443
  timezone = "UTC"
  language = "en"

[tls]
  cert_file = "{root}/etc/tls/panel.crt"
  key_file = "{root}/etc/tls/panel.key"
  min_version = "1.2"
  hsts = true

[auth]
  session_ttl_hours = 12
  max_login_attempts = 5
  lockout_minutes = 15
  password_min_length = 10
  require_2fa_admin = false

[api]
  enabled = true
  listen = "127.0.0.1:8090"
  token_ttl_days = 90
  rate_limit_per_minute = 120

[provisioning]
  home_base = "/home"
  default_shell = "/usr/sbin/nologin"
  default_php = "8.2"
  default_quota_mb = 10240
  uid_min = 2000
  uid_max = 59999

[php_repo]
  source = "sury"
  versions = ["8.1", "8.2", "8.3"]
  default = "8.2"

[web]
  server = "nginx"
  http_port = 80
  https_port = 443
  client_max_body_mb = 64
  gzip = true
  [web.cache]
    enabled = true
    zone_size_mb = 64
    inactive = "60m"

[ftp]
  enabled = false
  passive_ports = "40000-40100"
  tls_required = true

[mail]
  hostname = "{hostname}"
  stack = "postfix-dovecot"
  vmail_dir = "{vmail}"
  verify_sender_headers = true
  send_limit_per_hour = 300
  max_message_mb = 64
  policy_defaults_set = true
  [mail.dkim]
    enabled = true
    selector = "vx2025"
    key_bits = 2048
  [mail.spam]
    enabled = true
    junk_score = 6.0
    reject_score = 15.0

[antivirus]
  enabled = false
  engine = "clamav"
  scan_mail = true
  max_file_mb = 25

[memcached]
  enabled = false
  listen = "127.0.0.1:11211"
  memory_mb = 64

[acme]
  enabled = true
  email = "hostmaster@vexlo.test"
  directory = "https://acme-v02.api.letsencrypt.org/directory"
  renew_days_before = 30

[kernel]
  swappiness = 10
  somaxconn = 4096
  tcp_bbr = true

[firewall]
  enabled = true
  default_policy = "deny"
  ssh_port = 22
  allow_tcp = [22, 25, 80, 443, 465, 587, 993]
  allow_udp = []

[applications]
  catalog_url = "https://apps.vexlo.test/catalog.json"
  auto_update = false
  installed = ["wordpress"]

[webmail]
  enabled = true
  host = "webmail.vexlo.test"
  port = {port}
  cert_mode = "acme"
  ai_enabled = false
  captcha = "enabled"
  twofa = "enabled"

[mailer]
  from_address = "vexlo@vexlo.test"
  from_name = "Vexlo"
  smtp_host = "127.0.0.1"
  smtp_port = 25

[notify]
  email = "admin@example.test"
  on_disk_percent = 90
  on_service_down = true
  on_login_failure = false

[log_retention]
  days = 30
  compress = true
  max_size_mb = 512

[updates]
  auto_security = true
  window = "03:00-05:00"
  check_interval_hours = 24

[setup]
  completed = true
  completed_at = 2025-01-15T10:30:00Z
  wizard_version = 3

[network]
  public_ipv4 = "203.0.113.10"
  public_ipv6 = "2001:db8::10"
  interface = "eth0"
  resolvers = ["1.1.1.1", "9.9.9.9"]

[reboot]
  auto = false
  window = "04:00"

[security]
  fail2ban = true
  ssh_password_auth = false
  ssh_root_login = "prohibit-password"
  [security.headers]
    hsts_max_age = 31536000
    frame_options = "SAMEORIGIN"

[health_check]
  enabled = true
  interval_seconds = 60
  endpoints = ["http://127.0.0.1:{port}/healthz"]
"""


def read_master(path):
    try:
        with open(path, "r", encoding="ascii") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        die("cannot read master password file %s: %s" % (path, e))
    if not MASTER_RE.match(text):
        die("%s does not hold 48 lowercase hexadecimal characters and a newline" % path)
    return text


def cmd_root(a):
    root = os.path.abspath(a.dir)
    make_dir(root, 0o750)
    for d in ("etc", "state", "var", "var/backup", "var/backup/state"):
        make_dir(os.path.join(root, d), 0o750)
    lock = os.path.join(root, "state", ".lock")
    if not os.path.exists(lock):
        os.close(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600))
    for kind in ("mailboxes", "forwards", "maildomains"):
        make_dir(os.path.join(root, "state", kind), 0o750)

    conf = os.path.join(root, "etc", "config.toml")
    if a.force_config or not os.path.exists(conf):
        text = CONFIG_TEMPLATE.format(root=root, hostname=a.hostname, port=a.port, vmail=VMAIL_DIR)
        write_atomic(conf, text, 0o600)

    mpath = os.path.join(root, "etc", "webmail-master.pass")
    if a.master_file and os.path.realpath(a.master_file) != os.path.realpath(mpath):
        want = read_master(a.master_file)
    elif os.path.exists(mpath):
        want = read_master(mpath)
    else:
        want = secrets.token_hex(24) + "\n"
    try:
        with open(mpath) as f:
            have = f.read()
    except FileNotFoundError:
        have = None
    if have != want:
        write_atomic(mpath, want, 0o600)
    os.chmod(mpath, 0o600)
    print(root)


# ---------------------------------------------------------------- users

def vmail_ids():
    try:
        return pwd.getpwnam(VMAIL_USER).pw_uid, grp.getgrnam(VMAIL_USER).gr_gid
    except KeyError:
        die("system user %s is missing: run scripts/mailstack.sh start first" % VMAIL_USER)


def stack_domains():
    try:
        with open(DOMAINS_FILE) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        die("%s is missing: run scripts/mailstack.sh start first" % DOMAINS_FILE)


def split_address(address):
    address = address.strip().lower()
    if address.count("@") != 1:
        die("bad address %r" % address)
    local, domain = address.split("@")
    if not PART_RE.match(local) or not PART_RE.match(domain) or local.startswith("."):
        die("bad address %r: use letters, digits, '.', '_' and '-'" % address)
    if domain not in stack_domains():
        die("domain %s is not delivered by the local stack (use one of: %s)"
            % (domain, ", ".join(stack_domains())))
    return address, local, domain


def check_root(root):
    if not os.path.isdir(os.path.join(root, "state")):
        die("%s is not a host-suite root (run: mailfixture.py root %s)" % (root, root))


def replace_lines(path, key, newline, mode, gid):
    """Replaces the line for key (text before the first ':' or whitespace) in a
    table file, or appends it; newline None removes it. The new file always
    gets a later mtime so that Dovecot notices even a same-size change."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
        old_mtime = os.stat(path).st_mtime_ns
    except FileNotFoundError:
        lines, old_mtime = [], 0
    out, done = [], False
    for line in lines:
        k = re.split(r"[:\s]", line, maxsplit=1)[0]
        if k == key:
            if newline is not None and not done:
                out.append(newline)
            done = True
        else:
            out.append(line)
    if newline is not None and not done:
        out.append(newline)
    write_atomic(path, "".join(l + "\n" for l in out), mode, 0, gid, fsync=False)
    st = os.stat(path)
    if st.st_mtime_ns // 10**9 <= old_mtime // 10**9:
        t = old_mtime + 10**9
        os.utime(path, ns=(t, t))


def postfix_reload():
    if os.path.exists("/var/spool/postfix/pid/master.pid"):
        subprocess.run(["postfix", "reload"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def alias_line(source, dests):
    return "%s %s" % (source, ", ".join(dests))


def cmd_adduser(a):
    root = os.path.abspath(a.root)
    check_root(root)
    address, local, domain = split_address(a.address)
    if not a.password or any(c in a.password for c in ":\n\r\0"):
        die("the password must be non-empty and hold no ':' or line breaks")
    uid, gid = vmail_ids()
    dovecot_gid = grp.getgrnam("dovecot").gr_gid
    owner = a.owner or domain.split(".")[0]
    maildir = os.path.join(VMAIL_DIR, domain, local)
    home = os.path.join(HOME_DIR, domain, local)
    pass_hash = sha512_crypt(a.password)
    forwards = []
    for spec in a.forward or []:
        if "=" not in spec:
            die("--forward wants SRC=DEST1,DEST2")
        src, dests = spec.split("=", 1)
        src, slocal, sdomain = split_address(src)
        dlist = [d.strip().lower() for d in dests.split(",") if d.strip()]
        if not dlist:
            die("--forward %s has no destination" % src)
        forwards.append((src, slocal, sdomain, dlist))

    with flocked(LOCK):
        for d, mode in ((os.path.join(VMAIL_DIR, domain), 0o750), (maildir, 0o700),
                        (os.path.join(HOME_DIR, domain), 0o750), (home, 0o700)):
            if not os.path.isdir(d):
                os.makedirs(d, mode=mode, exist_ok=True)
                os.chown(d, uid, gid)
        for sub in ("cur", "new", "tmp"):
            p = os.path.join(maildir, sub)
            if not os.path.isdir(p):
                os.mkdir(p, 0o700)
                os.chown(p, uid, gid)
        replace_lines(USERS, address,
                      "%s:%s:%d:%d::%s::" % (address, pass_hash, uid, gid, home), 0o640, dovecot_gid)
        reload = False
        for src, _, _, dlist in forwards:
            dests = list(dlist)
            if a.keep_local and src not in dests:
                dests.insert(0, src)
            replace_lines(ALIASES, src, alias_line(src, dests), 0o644, 0)
            reload = True
        if reload:
            postfix_reload()

    now = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    rec_path = os.path.join(root, "state", "mailboxes", record_name(address) + ".toml")
    created = now
    if os.path.exists(rec_path):
        with open(rec_path) as f:
            old = parse_record(f.read())
        with contextlib.suppress(ValueError, KeyError):
            created = dt.datetime.strptime(old["created"], "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=dt.timezone.utc)
    store_save(root, "mailboxes", record_name(address), toml_record([
        ("address", address), ("local", local), ("domain", domain), ("owner", owner),
        ("uid", uid), ("gid", gid), ("maildir", maildir), ("pass_hash", pass_hash),
        ("quota_mb", a.quota), ("created", created)]))
    for src, slocal, sdomain, dlist in forwards:
        store_save(root, "forwards", record_name(src), toml_record([
            ("source", src), ("local", slocal), ("domain", sdomain), ("owner", owner),
            ("dests", dlist), ("keep_local", bool(a.keep_local)), ("created", now)]))
    wait_for_login(address, a.password)
    print(address, maildir)


def wait_for_login(address, password, limit=15.0):
    """Waits until Dovecot accepts the new password. Its auth process looks at
    the users file at most once a second, so a login in the same second as the
    change can still see the old file; callers expect to log in at once."""
    if not os.path.exists("/var/run/dovecot/auth-client"):
        return  # stack not running: nothing to wait for
    deadline = time.monotonic() + limit
    while True:
        r = subprocess.run(["doveadm", "auth", "test", "-x", "service=imap", address, password],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0 or time.monotonic() > deadline:
            return
        time.sleep(0.2)


def forward_involves(root, name, address):
    """Whether the forward record is from or to the address."""
    try:
        with open(os.path.join(root, "state", "forwards", name + ".toml")) as f:
            rec = parse_record(f.read())
    except OSError:
        return False
    return rec.get("source") == address or address in rec.get("dests", [])


def cmd_deluser(a):
    root = os.path.abspath(a.root)
    check_root(root)
    address, local, domain = split_address(a.address)
    dovecot_gid = grp.getgrnam("dovecot").gr_gid
    subprocess.run(["doveadm", "kick", address], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with flocked(LOCK):
        replace_lines(USERS, address, None, 0o640, dovecot_gid)
        fwd = [n for n in store_list(root, "forwards") if forward_involves(root, n, address)]
        for n in fwd:
            replace_lines(ALIASES, n.replace("_at_", "@"), None, 0o644, 0)
        if fwd:
            postfix_reload()
    for d in (os.path.join(VMAIL_DIR, domain, local), os.path.join(HOME_DIR, domain, local),
              os.path.join(VMAIL_DIR, ".webmail", address)):
        shutil.rmtree(d, ignore_errors=True)
    # A removed test mailbox leaves nothing behind, not even snapshots.
    store_delete(root, "mailboxes", record_name(address))
    shutil.rmtree(os.path.join(root, "var", "backup", "state", "mailboxes", record_name(address)),
                  ignore_errors=True)
    for n in fwd:
        store_delete(root, "forwards", n)
        shutil.rmtree(os.path.join(root, "var", "backup", "state", "forwards", n),
                      ignore_errors=True)
    print(address)


def cmd_masterhash(a):
    with open(a.file, encoding="utf-8") as f:
        pw = f.read().strip()
    if not pw or any(c in pw for c in ":\n\r\0"):
        die("%s holds no usable password" % a.file)
    print(sha512_crypt(pw))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)

    r = sub.add_parser("root", help="make a host-suite root")
    r.add_argument("dir")
    r.add_argument("--master-file", help="copy the master password from this file")
    r.add_argument("--port", type=int, default=8091, help="webmail.port (default 8091)")
    r.add_argument("--hostname", default=DEFAULT_HOSTNAME, help="mail.hostname")
    r.add_argument("--force-config", action="store_true", help="rewrite etc/config.toml")
    r.set_defaults(fn=cmd_root)

    u = sub.add_parser("adduser", help="create or update a mailbox")
    u.add_argument("root")
    u.add_argument("address")
    u.add_argument("password")
    u.add_argument("--owner", help="hosting account (default: first label of the domain)")
    u.add_argument("--quota", type=int, default=1024, help="quota_mb (default 1024)")
    u.add_argument("--forward", action="append", metavar="SRC=DEST1,DEST2")
    u.add_argument("--keep-local", action="store_true", help="forwards also keep a local copy")
    u.set_defaults(fn=cmd_adduser)

    d = sub.add_parser("deluser", help="remove a mailbox")
    d.add_argument("root")
    d.add_argument("address")
    d.set_defaults(fn=cmd_deluser)

    m = sub.add_parser("masterhash", help="print the passdb hash of a password file")
    m.add_argument("file")
    m.set_defaults(fn=cmd_masterhash)

    a = p.parse_args()
    a.fn(a)


if __name__ == "__main__":
    main()

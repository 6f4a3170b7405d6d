"""The shipped nginx site (deploy/nginx-site.conf) inside Debian's own
/etc/nginx/nginx.conf, rewritten to run from a scratch directory: a
throw-away certificate, the pid file, logs and temporary files there.

Every rewrite checks that the text it replaces is present, so a change of
the site or of Debian's main file fails loudly instead of testing something
else.
"""

import os
import re
import shutil
import subprocess

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SITE = os.path.join(REPO, "deploy", "nginx-site.conf")
DEBIAN_MAIN = "/etc/nginx/nginx.conf"


def replace_once(text, old, new, what):
    if text.count(old) != 1:
        raise AssertionError(f"{what}: expected one {old!r}")
    return text.replace(old, new)


def make_certificate(work):
    """A self-signed P-256 certificate for 127.0.0.1; returns (cert, key)."""
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-subj", "/CN=webmail.example.test",
         "-addext", "subjectAltName=DNS:webmail.example.test,IP:127.0.0.1",
         "-days", "2", "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    return cert, key


def site_text(cert, key, upstream_port=None, https_listen=None, http_listen=None):
    """The shipped site with the throw-away certificate; optionally the
    service's port and the two listen addresses (IPv6 listeners dropped)."""
    with open(SITE) as f:
        text = f.read()
    text = replace_once(text, "/etc/ssl/certs/ssl-cert-snakeoil.pem", cert, "certificate")
    text = replace_once(text, "/etc/ssl/private/ssl-cert-snakeoil.key", key, "key")
    if upstream_port is not None:
        text = replace_once(text, "server 127.0.0.1:8091;", f"server 127.0.0.1:{upstream_port};", "upstream")
    if https_listen is not None:
        text = replace_once(text, "listen 443 ssl http2;", f"listen {https_listen} ssl http2;", "https")
        text = replace_once(text, "listen [::]:443 ssl http2;", "", "https v6")
    if http_listen is not None:
        text = replace_once(text, "listen 80;", f"listen {http_listen};", "http")
        text = replace_once(text, "listen [::]:80;", "", "http v6")
    return text


def debian_main(work, site_path):
    """Debian's nginx.conf with its sites replaced by site_path and every
    file it writes moved into work; returns the path of the new main file."""
    with open(DEBIAN_MAIN) as f:
        text = f.read()
    text = replace_once(text, "include /etc/nginx/sites-enabled/*;", f"include {site_path};", "sites")
    text = re.sub(r"^pid .*;$", f"pid {work}/nginx.pid;", text, count=1, flags=re.M)
    text = re.sub(r"^error_log .*;$", f"error_log {work}/error.log;", text, count=1, flags=re.M)
    text = re.sub(r"^(\s*)access_log .*;$", rf"\1access_log {work}/access.log;", text, count=1, flags=re.M)
    assert f"pid {work}/nginx.pid;" in text and f"error_log {work}/error.log;" in text
    # Temporary files (request bodies of sends) go to work too, writable by
    # the workers' user.
    user = re.search(r"^user (\S+);$", text, flags=re.M)
    temp = os.path.join(work, "tmp")
    os.makedirs(temp, exist_ok=True)
    if user:
        shutil.chown(temp, user=user.group(1))
    text = replace_once(text, "http {", "http {\n\tclient_body_temp_path %s/body;\n\tproxy_temp_path %s/proxy;\n"
                        % (temp, temp), "http block")
    main = os.path.join(work, "nginx.conf")
    with open(main, "w") as f:
        f.write(text)
    return main


def scratch_nginx(work, site):
    """Writes the site into work and returns the main file that includes it."""
    os.chmod(work, 0o755)  # the workers' user walks to the temporary files
    site_path = os.path.join(work, "site.conf")
    with open(site_path, "w") as f:
        f.write(site)
    return debian_main(work, site_path)

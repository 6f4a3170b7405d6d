#!/usr/bin/env python3
"""`nginx -t` of the shipped site inside Debian's nginx.conf, with a
throw-away certificate in place of the snake-oil one."""

import subprocess
import sys
import tempfile

import nginx_site


def main():
    with tempfile.TemporaryDirectory(prefix="wm-nginx-t-") as work:
        cert, key = nginx_site.make_certificate(work)
        conf = nginx_site.scratch_nginx(work, nginx_site.site_text(cert, key))
        r = subprocess.run(["nginx", "-t", "-c", conf], capture_output=True, text=True)
        print(r.stderr, end="")
        if r.returncode != 0 or "test is successful" not in r.stderr:
            sys.exit("nginx -t refused the site")
        # Warnings (a duplicate option, an ignored directive) count as faults.
        warnings = [l for l in r.stderr.splitlines() if "[warn]" in l or "[emerg]" in l]
        if warnings:
            sys.exit("nginx -t warned: " + "; ".join(warnings))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The Debian package `make package` builds: CPack makes it from the build,
lintian reports no error, the control data carries the shared-library
dependencies and the conffile, and the maintainer script enables the unit
but starts nothing on a machine where systemd does not run.

    check_package.py <build dir>
"""

import glob
import os
import subprocess
import sys
import tempfile

SYSTEMD_RUNS = os.path.isdir("/run/systemd/system")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def postinst_calls(deb, work):
    """Runs the package's postinst as a first installation ("configure"
    without an old version) with every command it may call replaced by a
    recorder; returns the recorded command lines."""
    control = os.path.join(work, "control")
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    stubs = os.path.join(work, "stubs")
    os.mkdir(stubs)
    log = os.path.join(work, "calls")
    for cmd in ("adduser", "deb-systemd-helper", "deb-systemd-invoke", "systemctl"):
        path = os.path.join(stubs, cmd)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "{cmd} $*" >> {log}\n')
        os.chmod(path, 0o755)
    # getent finds no user: a first installation creates it.
    with open(os.path.join(stubs, "getent"), "w") as f:
        f.write("#!/bin/sh\nexit 2\n")
    os.chmod(os.path.join(stubs, "getent"), 0o755)
    env = dict(os.environ, PATH=stubs + ":/usr/bin:/bin")
    r = run(["sh", os.path.join(control, "postinst"), "configure"], env=env)
    if r.returncode != 0:
        raise AssertionError("postinst failed: " + r.stdout + r.stderr)
    return open(log).read().splitlines() if os.path.exists(log) else []


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="wm-package-") as work:
        r = run(["cpack", "-G", "DEB", "-B", work, "--config", os.path.join(build, "CPackConfig.cmake")])
        debs = glob.glob(os.path.join(work, "*.deb"))
        if r.returncode != 0 or len(debs) != 1:
            sys.exit("cpack failed:\n" + r.stdout + r.stderr)
        deb = debs[0]

        r = run(["lintian", "--no-tag-display-limit", deb])
        print(r.stdout, end="")
        errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
        if errors or r.returncode not in (0, 1) or (r.returncode == 1 and not r.stdout.strip()):
            failures.append(f"lintian (exit {r.returncode}): {errors or r.stderr}")

        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        for lib in ("libc6", "libssl3", "libgmime-3.0-0", "libre2-9", "adduser"):
            if lib not in depends:
                failures.append(f"Depends lacks {lib}: {depends}")
        conffiles = run(["dpkg-deb", "-I", deb, "conffiles"]).stdout.split()
        if conffiles != ["/etc/nginx/sites-available/vexlo-webmail"]:
            failures.append(f"conffiles: {conffiles}")

        calls = postinst_calls(deb, work)
        want = ["adduser --system --group --quiet --no-create-home --home /nonexistent vexlo-webmail",
                "deb-systemd-helper enable vexlo-webmail.service"]
        for w in want:
            if w not in calls:
                failures.append(f"postinst did not run {w!r}: {calls}")
        started = [c for c in calls if c.startswith(("deb-systemd-invoke", "systemctl"))]
        if not SYSTEMD_RUNS and started:
            failures.append(f"postinst started the service without systemd: {started}")

    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The install layout and the service unit: `cmake --install` of the build
into a scratch DESTDIR puts each file where Debian expects it, the installed
program is the one the build made, `systemd-analyze verify` finds nothing to
say about the installed unit, and `systemd-analyze security` rates it at or
below the exposure limit (its score is printed).

    check_install.py <build dir>
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

EXPOSURE_LIMIT = 2.5  # systemd's scale: 0 safest .. 10 unprotected; below 4.9 is "OK"
UNIT = "/lib/systemd/system/vexlo-webmail.service"

# Installed path -> (mode bits that must be set, what it is)
LAYOUT = {
    "/usr/sbin/vexlo-webmail": (0o755, "the program"),
    UNIT: (0o644, "the service unit"),
    "/etc/nginx/sites-available/vexlo-webmail": (0o644, "the front server site"),
    "/usr/share/doc/vexlo-webmail/examples/nginx-site.conf": (0o644, "the site as an example"),
    "/usr/share/doc/vexlo-webmail/README.md": (0o644, "the README"),
    "/usr/share/doc/vexlo-webmail/copyright": (0o644, "the copyright file"),
    "/usr/share/doc/vexlo-webmail/changelog.Debian.gz": (0o644, "the changelog"),
    "/usr/share/man/man8/vexlo-webmail.8.gz": (0o644, "the manual page"),
}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def main():
    build = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="wm-install-") as stage:
        r = run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=stage))
        if r.returncode != 0:
            sys.exit("cmake --install failed:\n" + r.stdout + r.stderr)

        for path, (mode, what) in LAYOUT.items():
            full = stage + path
            if not os.path.isfile(full):
                failures.append(f"{what} is not at {path}")
            elif stat.S_IMODE(os.stat(full).st_mode) & mode != mode:
                failures.append(f"{what} at {path} has mode {oct(os.stat(full).st_mode)}")
        installed = {os.path.join(d, f)[len(stage):] for d, _, fs in os.walk(stage) for f in fs}
        extra = sorted(installed - set(LAYOUT) - {
            "/usr/share/doc/vexlo-webmail/SECURITY.md",
            "/usr/share/doc/vexlo-webmail/inter-cyrillic.LICENSE"})
        if extra:
            failures.append(f"unexpected files installed: {extra}")

        # The installed program is this build's and runs on its own.
        built = run([os.path.join(build, "cmd/vexlo-webmail/vexlo-webmail"), "-version"]).stdout
        got = run([stage + "/usr/sbin/vexlo-webmail", "-version"]).stdout
        if not built or got != built:
            failures.append(f"installed program prints {got!r}, the build's {built!r}")

        # verify resolves the unit's dependencies and ExecStart inside the
        # stage: give it the system's own units beside the installed one.
        shutil.copytree("/lib/systemd/system", stage + "/lib/systemd/system", dirs_exist_ok=True, symlinks=True,
                        ignore=lambda d, names: [n for n in names if os.path.exists(os.path.join(stage + "/lib/systemd/system", n))])
        r = run(["systemd-analyze", "verify", "--root=" + stage, UNIT])
        if r.returncode != 0 or r.stdout.strip() or r.stderr.strip():
            failures.append("systemd-analyze verify:\n" + r.stdout + r.stderr)

        r = run(["systemd-analyze", "security", "--offline=true", "--root=" + stage, "--no-pager",
                 "vexlo-webmail.service"])
        score = re.search(r"Overall exposure level for vexlo-webmail\.service: ([0-9.]+) (\S+)", r.stdout)
        print("systemd-analyze security:", " ".join(score.groups()) if score else "(no score)")
        if r.returncode != 0 or not score or float(score.group(1)) > EXPOSURE_LIMIT:
            failures.append(f"exposure above {EXPOSURE_LIMIT}:\n" + r.stderr + "\n".join(
                l for l in r.stdout.splitlines() if l.startswith("✗")))

    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

"""The port a vexlo-webmail process listens on, for tests and benchmarks.

The binary is started with VEXLO_WEBMAIL_PORT=0, so the kernel picks the port
when the binary binds it, and the binary names it in its log once it listens:
no "free" port is picked, released and raced for.
"""

import re
import time

LISTENING = re.compile(rb"vexlo-webmail listening on 127\.0\.0\.1:(\d+)\n")


def listening_port(log_path, proc, limit=60):
    """The port named in the log at log_path by the process proc; raises
    RuntimeError with the log when proc ends or limit seconds pass first."""
    end = time.time() + limit
    while True:
        with open(log_path, "rb") as f:
            m = LISTENING.search(f.read())
        if m:
            return int(m.group(1))
        if proc.poll() is not None or time.time() > end:
            with open(log_path, "rb") as f:
                raise RuntimeError("webmail did not start: " + f.read().decode(errors="replace"))
        time.sleep(0.05)

#!/usr/bin/env python3
"""The assistant's test provider for the browser tests: the integration
test's recording HTTPS provider on 127.0.0.1 (a throwaway certificate),
with answers scripted by the feature's system prompt. A message whose text
holds "SLOW-ANSWER" is answered only after "release" arrives on standard
input (or after 50 s), so a test can cancel while a call runs.

Prints one JSON line {"port": ..., "cert": ...} when it listens. Commands on
standard input, one a line: "release"; "seen" (prints a JSON line with the
bodies received so far). It stops when standard input closes.

Usage: ai_provider.py <work dir>
"""

import json
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))
import ai_assistant_test  # noqa: E402  (its Provider)

# Answers by the start of the system prompt. The summary carries markup
# that must stay text in the page.
ANSWERS = {
    "You are a concise email assistant.": ("- The report is due <img src=x onerror=\"window.__aiInjected=1\">\n"
                                           "- Numbers for Q3\n- Ann asks for it\nAction: send the report"),
    "You draft email replies": "Thanks Ann, the report will be with you by Friday.\n\nBest regards",
    "Extract concrete action items": "- Send the quarterly report by Friday",
    "You rewrite the user's draft.": "Dear Ann, I will send the report on Friday.",
    "Answer the user's question": "The zebras migrate north in spring [1].",
}
released = threading.Event()


def script(req):
    system, user = req["messages"][0]["content"], req["messages"][1]["content"]
    if "SLOW-ANSWER" in user:
        released.wait(50)
        return "late answer"
    for start, text in ANSWERS.items():
        if system.startswith(start):
            return text
    return "unexpected prompt"


def main():
    provider = ai_assistant_test.Provider(sys.argv[1], script=script)
    print(json.dumps({"port": provider.port, "cert": provider.cert}), flush=True)
    try:
        for line in sys.stdin:
            cmd = line.strip()
            if cmd == "release":
                released.set()
            elif cmd == "seen":
                bodies = [json.loads(r["body"]) for r in provider.requests()]
                print(json.dumps(bodies), flush=True)
    finally:
        released.set()
        provider.stop()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Tests of check_layers.py on small made-up trees (run by ctest)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

# A tree that keeps every rule, wm_app included.
CLEAN = {
    "CMakeLists.txt": """\
        # wm_app is linked by cmd/ only (this comment names it, harmlessly)
        add_subdirectory(internal)
        """,
    "internal/base/CMakeLists.txt": "wm_library(wm_base SOURCES error.cpp)\n",
    "internal/base/error.hpp": "#pragma once\n",
    "internal/webmail/core/CMakeLists.txt": "wm_library(wm_core SOURCES server.cpp DEPS wm_base wm_http)\n",
    "internal/webmail/core/server.hpp": "#pragma once\n",
    "internal/webmail/app/CMakeLists.txt": """\
        wm_library(wm_app
          SOURCES app.cpp
          DEPS wm_core wm_http)
        target_compile_definitions(wm_app PRIVATE X=1)
        wm_test(wm_app_test SOURCES app_test.cpp LIBS wm_app)
        target_link_libraries(wm_app_test PRIVATE wm_app)
        """,
    "internal/webmail/apply/CMakeLists.txt": """\
        wm_library(wm_apply SOURCES apply.cpp DEPS wm_core)
        wm_test(wm_apply_test SOURCES apply_test.cpp LIBS wm_apply wm_app_test_support)
        """,
    "platform/http/CMakeLists.txt": """\
        wm_library(wm_http
          SOURCES http.cpp
          DEPS wm_base Boost::headers)
        wm_test(wm_http_test SOURCES http_test.cpp LIBS wm_http)
        """,
    "platform/http/http.hpp": """\
        #pragma once
        // Unlike internal/webmail/core/server.hpp, this knows no routes.
        #include "internal/base/error.hpp"
        #include "platform/http/mux.hpp"
        #include <boost/asio/io_context.hpp>
        #include "mux.hpp"
        """,
    "platform/http/mux.hpp": "#pragma once\n",
    "cmd/vexlo-webmail/CMakeLists.txt": """\
        add_executable(vexlo-webmail main.cpp)
        target_link_libraries(vexlo-webmail PRIVATE wm_app wm_http)
        set(ENTRY_LIBS wm_app)
        wm_test(wm_entry_test SOURCES entry_test.cpp LIBS wm_app)
        """,
    # Build trees and packages are not part of the sources.
    "build/release/platform/http/CMakeFiles/x.hpp": '#include "internal/webmail/core/server.hpp"\n',
    "internal/webmail/ui/node_modules/x/CMakeLists.txt": "target_link_libraries(x wm_app)\n",
    # Programs may link it: other modules' tests, integration tests, fuzzers.
    "internal/webmail/read/CMakeLists.txt": "wm_test(wm_read_routes_test SOURCES t.cpp LIBS wm_app)\n",
    "tests/integration/CMakeLists.txt": """\
        wm_test(wm_x_test SOURCES x.cpp LABELS integration)
        target_link_libraries(wm_x_test
          PRIVATE
            wm_base
            $<LINK_ONLY:wm_app>)
        """,
    "fuzz/CMakeLists.txt": "wm_fuzzer(routes LIBS wm_app)\n",
}


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(textwrap.dedent(text))


class LayerCheck(unittest.TestCase):
    def run_check(self, extra=None, drop=()):
        files = {k: v for k, v in CLEAN.items() if not any(k.startswith(d) for d in drop)}
        files.update(extra or {})
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return check_layers.check(root)

    def test_clean_tree_passes_with_and_without_the_app_library(self):
        self.assertEqual(self.run_check(), [])
        self.assertEqual(self.run_check(drop=("internal/webmail/app/", "cmd/")), [])

    def test_offences_are_reported_at_their_file_and_line(self):
        cases = [
            # (name, files added, expected "file:line:" prefix, words in the message)
            ("quoted webmail include",
             {"platform/http/server.cpp": '// Server\n\n#include "internal/webmail/core/server.hpp"\n'},
             "platform/http/server.cpp:3:", ["internal/webmail/core/server.hpp"]),
            ("angle include of another internal module",
             {"platform/imap/client.hpp": "#pragma once\n#  include <internal/config/config.hpp>\n"},
             "platform/imap/client.hpp:2:", ["internal/config/config.hpp"]),
            ("relative include climbing into webmail",
             {"platform/http/a.cpp": '#include "../../internal/webmail/core/server.hpp"\n'},
             "platform/http/a.cpp:1:", ["../../internal/webmail/core/server.hpp"]),
            ("platform target linking a webmail library",
             {"platform/smtp/CMakeLists.txt": "wm_library(wm_smtp\n  SOURCES smtp.cpp\n  DEPS wm_base wm_core)\n"},
             "platform/smtp/CMakeLists.txt:3:", ["wm_smtp", "wm_core"]),
            ("feature library linking wm_app",
             {"internal/webmail/read/CMakeLists.txt": "wm_library(wm_read\n  SOURCES r.cpp\n  DEPS wm_base wm_app)\n"},
             "internal/webmail/read/CMakeLists.txt:3:", ["wm_read", "wm_app"]),
            ("library next to wm_app that is not its test",
             {"internal/webmail/app/extra.cmake": "wm_library(wm_app_extra SOURCES e.cpp DEPS wm_app)\n"},
             "internal/webmail/app/extra.cmake:1:", ["wm_app_extra"]),
            ("name kept in a variable",
             {"tests/CMakeLists.txt": "# the entry's libraries\nset(ENTRY_LIBS wm_http;wm_app)\n"},
             "tests/CMakeLists.txt:2:", ["set()", "wm_app"]),
            ("directory-wide link_libraries",
             {"bench/CMakeLists.txt": "link_libraries(wm_app)\n"},
             "bench/CMakeLists.txt:1:", ["link_libraries"]),
        ]
        for name, extra, where, words in cases:
            with self.subTest(name):
                problems = self.run_check(extra)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(where + " "), problems[0])
                for w in words:
                    self.assertIn(w, problems[0])

    def test_comments_and_lookalike_names_are_not_offences(self):
        problems = self.run_check({
            "tests/CMakeLists.txt": textwrap.dedent("""\
                #[[ wm_app
                    target_link_libraries(x wm_app) ]]
                wm_test(wm_y_test SOURCES y.cpp LIBS wm_apply) # not wm_app
                add_test(NAME app_doc COMMAND echo "wm_app is for cmd only")
                """),
            "platform/http/b.cpp": textwrap.dedent("""\
                /* see internal/webmail/core/server.hpp for the routes */
                // #include "internal/webmail/core/server.hpp"
                #include "internal/base/error.hpp"
                """),
        })
        self.assertEqual(problems, [])

    def test_command_line_prints_offences_and_fails(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(CLEAN, **{"platform/http/c.cpp": '#include "internal/mail/manager.hpp"\n'}))
            bad = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), root],
                                 capture_output=True, text=True)
            self.assertEqual(bad.returncode, 1)
            self.assertIn("platform/http/c.cpp:1:", bad.stdout)
            os.remove(os.path.join(root, "platform/http/c.cpp"))
            good = subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"), root],
                                  capture_output=True, text=True)
            self.assertEqual(good.returncode, 0, good.stdout + good.stderr)


if __name__ == "__main__":
    unittest.main()

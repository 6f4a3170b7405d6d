#!/usr/bin/env python3
"""Tests of cmake/ccache-pch.sh with a stand-in ccache and compiler (run by ctest)."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ccache-pch.sh")

# Records how it was called, then runs the compiler it was given.
FAKE_CCACHE = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["RECORD"], "a") as fh:
    fh.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(),
                         "sloppiness": os.environ.get("CCACHE_SLOPPINESS"),
                         "extsum": os.environ.get("CCACHE_PCH_EXTSUM")}) + "\\n")
os.execv(sys.argv[1], sys.argv[1:])
"""

# A compiler that "precompiles" the file named by -Xclang -include: its
# depfile lists that file and the files it names, one per line.
FAKE_COMPILER = """#!/usr/bin/env python3
import os, sys
args = sys.argv[1:]
if os.environ.get("FAIL"):
    sys.exit(3)
def after(flag):
    return args[args.index(flag) + 1]
out, dep = after("-o"), after("-MF")
header = next(args[i + 2] for i, a in enumerate(args) if a == "-include" and args[i - 1] == "-Xclang")
deps = [header] + open(header).read().split()
with open(out, "w") as fh:
    fh.write("built in " + os.getcwd())
with open(dep, "w") as fh:
    fh.write(out + ": " + " \\\\\\n  ".join(deps) + "\\n")
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        fh.write(text)
    os.chmod(path, mode)


class CcachePch(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.src = os.path.join(self.root, "src")
        self.ccache = os.path.join(self.root, "bin", "ccache")
        self.cxx = os.path.join(self.root, "bin", "cxx")
        self.record = os.path.join(self.root, "record.jsonl")
        write(self.ccache, FAKE_CCACHE, 0o755)
        write(self.cxx, FAKE_COMPILER, 0o755)
        # Outside headers, the same for every build directory.
        self.sys_a = os.path.join(self.root, "usr", "a.hpp")
        self.sys_b = os.path.join(self.root, "usr", "b.hpp")
        write(self.sys_a, "struct A {};\n")
        write(self.sys_b, "struct B {};\n")

    def tearDown(self):
        self.tmp.cleanup()

    def build_dir(self, name):
        d = os.path.join(self.src, "build", name)
        write(os.path.join(d, "CMakeFiles/p.dir/p.hxx"), f"{self.sys_a}\n{self.sys_b}\n")
        return d

    def launch(self, build, args, fail=False):
        env = dict(os.environ, RECORD=self.record)
        env.pop("FAIL", None)
        if fail:
            env["FAIL"] = "1"
        return subprocess.run([LAUNCHER, self.src, self.ccache, self.cxx] + args, cwd=build,
                              env=env, capture_output=True, text=True)

    def precompile(self, build, opt="-O2", fail=False):
        args = ["-DX=1", opt, "-Xclang", "-fno-pch-timestamp", "-Xclang", "-emit-pch",
                "-Xclang", "-include", "-Xclang", os.path.join(build, "CMakeFiles/p.dir/p.hxx"),
                "-x", "c++-header", "-MD", "-MF", "CMakeFiles/p.dir/p.pch.d",
                "-o", "CMakeFiles/p.dir/p.pch", "-c", os.path.join(build, "CMakeFiles/p.dir/p.hxx.cxx")]
        return self.launch(build, args, fail)

    def sum_of(self, build):
        with open(os.path.join(build, "CMakeFiles/p.dir/p.pch.sum")) as fh:
            return fh.read()

    def calls(self):
        with open(self.record) as fh:
            return [json.loads(line) for line in fh]

    def test_paths_after_xclang_become_relative_to_the_build_directory(self):
        build = self.build_dir("one")
        r = self.launch(build, ["-I" + os.path.join(build, "gen"), "-Xclang", "-include-pch", "-Xclang",
                                os.path.join(build, "CMakeFiles/p.dir/p.pch"), "-Xclang", "-include",
                                "-Xclang", os.path.join(build, "CMakeFiles/p.dir/p.hxx"),
                                "-Xclang", "/elsewhere/x.hxx", "-c", "a.cpp", "-o", "a.o", "-MF", "a.d"])
        call = self.calls()[-1]
        self.assertEqual(call["argv"][1:], [
            "-I" + os.path.join(build, "gen"), "-Xclang", "-include-pch", "-Xclang", "CMakeFiles/p.dir/p.pch",
            "-Xclang", "-include", "-Xclang", "CMakeFiles/p.dir/p.hxx", "-Xclang", "/elsewhere/x.hxx",
            "-c", "a.cpp", "-o", "a.o", "-MF", "a.d"], r.stderr)
        self.assertEqual(call["sloppiness"], "pch_defines,time_macros,include_file_mtime,include_file_ctime")
        self.assertEqual(call["extsum"], "true")

    def test_checksum_is_the_same_in_every_build_directory_and_follows_the_inputs(self):
        one, two = self.build_dir("one"), self.build_dir("two")
        for b in (one, two):
            r = self.precompile(b)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.sum_of(one), self.sum_of(two))
        # The header compile itself keeps its absolute paths: a build
        # directory gets only precompiled headers made at its own path.
        self.assertIn(os.path.join(two, "CMakeFiles/p.dir/p.hxx"), self.calls()[-1]["argv"])
        first = self.sum_of(one)

        write(self.sys_b, "struct B { int changed; };\n")
        self.assertEqual(self.precompile(one).returncode, 0)
        self.assertNotEqual(self.sum_of(one), first)
        after_header = self.sum_of(one)

        self.assertEqual(self.precompile(one, opt="-O1").returncode, 0)
        self.assertNotEqual(self.sum_of(one), after_header)

    def test_failed_compile_leaves_no_checksum(self):
        build = self.build_dir("one")
        self.assertEqual(self.precompile(build).returncode, 0)
        r = self.precompile(build, fail=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(build, "CMakeFiles/p.dir/p.pch.sum")))


if __name__ == "__main__":
    unittest.main()

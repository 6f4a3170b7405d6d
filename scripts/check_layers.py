#!/usr/bin/env python3
"""Layering rules of the source tree, checked before anything is built.

  check_layers.py [ROOT]      (ROOT defaults to the checkout holding this script)

1. Platform code (platform/) knows nothing of the webmail: from internal/ it
   may include only internal/base/, and its targets may link only targets
   defined under internal/base/ (besides other platform and outside targets).
2. No library links the assembly library wm_app (internal/webmail/app): it
   assembles the features, so a library that linked it would make the
   dependency graph a cycle. Programs may link it: the process entry, tests
   that drive the assembled route table, fuzzers. Naming it in a variable
   (set/list) outside cmd/ and internal/webmail/app/, or in link_libraries()
   (which reaches libraries too) outside cmd/, counts as a library linking it.
   The rule holds whether or not wm_app exists yet.

Every offence is printed as `file:line: text`; the exit status is 1 when there
is any, 0 otherwise. The CMake reader understands commands, quoted and bracket
arguments and comments; it does not evaluate variables, so a target name must
appear literally to be seen. Python standard library only.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass, field

APP_LIB = "wm_app"
APP_DIR = "internal/webmail/app"
ENTRY_DIR = "cmd"
PLATFORM_DIR = "platform"
BASE_DIR = "internal/base"

SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".cxx", ".ipp", ".inc", ".tpp"}
SKIP_DIRS = {"node_modules", "__pycache__"}

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
NAME_CHARS = r"[\w.+-]"


def mentions(arg: str, name: str) -> bool:
    """Whether a CMake argument names `name` (alone, in a list or a genex)."""
    return re.search(rf"(?<!{NAME_CHARS}){re.escape(name)}(?!{NAME_CHARS})", arg) is not None


# --------------------------------------------------------------------------
# CMake reading


@dataclass
class Arg:
    text: str
    line: int


@dataclass
class Command:
    name: str  # lower case
    line: int
    args: list[Arg] = field(default_factory=list)
    path: str = ""  # relative to the root, '/' separated


class CMakeSyntaxError(Exception):
    pass


def _bracket_close(text: str, i: int) -> str | None:
    """At text[i] == '[': the closing ']==]' of a bracket argument, or None."""
    m = re.match(r"\[(=*)\[", text[i:])
    return "]" + m.group(1) + "]" if m else None


def parse_cmake(text: str, path: str = "") -> list[Command]:
    commands: list[Command] = []
    i, line, n = 0, 1, len(text)

    def skip_comment(i: int, line: int) -> tuple[int, int]:
        # text[i] == '#'
        close = _bracket_close(text, i + 1) if i + 1 < n and text[i + 1] == "[" else None
        if close:
            end = text.find(close, i)
            if end < 0:
                raise CMakeSyntaxError(f"{path}:{line}: unterminated bracket comment")
            line += text.count("\n", i, end)
            return end + len(close), line
        end = text.find("\n", i)
        return (n if end < 0 else end), line

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif c == "#":
            i, line = skip_comment(i, line)
        else:
            m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text[i:])
            if not m:
                raise CMakeSyntaxError(f"{path}:{line}: unexpected {c!r}")
            cmd = Command(m.group(0).lower(), line, path=path)
            i += m.end()
            while i < n and text[i] in " \t":
                i += 1
            if i >= n or text[i] != "(":
                raise CMakeSyntaxError(f"{path}:{line}: expected '(' after {cmd.name}")
            i += 1
            depth = 1
            while depth:
                if i >= n:
                    raise CMakeSyntaxError(f"{path}:{cmd.line}: unterminated {cmd.name}(")
                c = text[i]
                if c == "\n":
                    line += 1
                    i += 1
                elif c.isspace():
                    i += 1
                elif c == "#":
                    i, line = skip_comment(i, line)
                elif c == "(":
                    depth += 1
                    i += 1
                elif c == ")":
                    depth -= 1
                    i += 1
                elif c == '"':
                    j, start = i + 1, line
                    while j < n and text[j] != '"':
                        if text[j] == "\\":
                            j += 1
                        j += 1
                    if j >= n:
                        raise CMakeSyntaxError(f"{path}:{start}: unterminated quoted argument")
                    cmd.args.append(Arg(text[i + 1 : j], start))
                    line += text.count("\n", i, j)
                    i = j + 1
                elif c == "[" and _bracket_close(text, i):
                    close = _bracket_close(text, i)
                    open_len = len(close)
                    end = text.find(close, i)
                    if end < 0:
                        raise CMakeSyntaxError(f"{path}:{line}: unterminated bracket argument")
                    cmd.args.append(Arg(text[i + open_len : end], line))
                    line += text.count("\n", i, end)
                    i = end + open_len
                else:
                    # Unquoted argument; generator expressions may hold spaces
                    # only when quoted, so whitespace and parentheses end it.
                    j = i
                    while j < n and not text[j].isspace() and text[j] not in '()#"':
                        if text[j] == "\\":
                            j += 1
                        j += 1
                    cmd.args.append(Arg(text[i:j], line))
                    i = j
            commands.append(cmd)
    return commands


# --------------------------------------------------------------------------
# The tree


def under(path: str, directory: str) -> bool:
    return path == directory or path.startswith(directory + "/")


def walk(root: str):
    """Relative '/' paths of the files of the tree, build trees left out."""
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        rel_dir = "" if rel_dir == "." else rel_dir
        dirnames[:] = sorted(
            d
            for d in dirnames
            if not d.startswith(".")
            and d not in SKIP_DIRS
            and not (rel_dir == "" and (d == "build" or d.startswith("build-") or d == "tmp"))
        )
        for f in sorted(filenames):
            yield f"{rel_dir}/{f}" if rel_dir else f


@dataclass
class Target:
    name: str
    kind: str  # library, executable, test
    path: str
    line: int


@dataclass
class Link:
    consumer: str | None  # None: every target of the directory (link_libraries)
    items: list[Arg]
    cmd: Command


# Our own functions (top-level CMakeLists.txt): the keyword arguments that list
# what the target links.
LINK_KEYWORDS = {
    "wm_library": {"DEPS", "PRIVATE_DEPS"},
    "wm_test": {"LIBS"},
    "wm_fuzzer": {"LIBS"},
}
FUNCTION_KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "LIBS", "LABELS"}


def keyword_values(args: list[Arg], wanted: set[str]) -> list[Arg]:
    out, current = [], None
    for a in args:
        if a.text in FUNCTION_KEYWORDS:
            current = a.text
        elif current in wanted:
            out.append(a)
    return out


def read_build(root: str, files: list[str]):
    targets: dict[str, Target] = {}
    links: list[Link] = []
    commands: list[Command] = []
    for rel in files:
        base = rel.rsplit("/", 1)[-1]
        if base != "CMakeLists.txt" and not base.endswith(".cmake"):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            cmds = parse_cmake(fh.read(), rel)
        for cmd in cmds:
            commands.append(cmd)
            if not cmd.args:
                continue
            first = cmd.args[0]
            if cmd.name in ("add_library", "wm_library"):
                targets.setdefault(first.text, Target(first.text, "library", rel, first.line))
            elif cmd.name == "add_executable":
                targets.setdefault(first.text, Target(first.text, "executable", rel, first.line))
            elif cmd.name == "wm_test":
                targets.setdefault(first.text, Target(first.text, "test", rel, first.line))
            elif cmd.name == "wm_fuzzer":
                name = "fuzz_" + first.text
                targets.setdefault(name, Target(name, "executable", rel, first.line))

            if cmd.name == "target_link_libraries":
                links.append(Link(first.text, cmd.args[1:], cmd))
            elif cmd.name == "link_libraries":
                links.append(Link(None, cmd.args, cmd))
            elif cmd.name in LINK_KEYWORDS:
                consumer = ("fuzz_" if cmd.name == "wm_fuzzer" else "") + first.text
                links.append(Link(consumer, keyword_values(cmd.args[1:], LINK_KEYWORDS[cmd.name]), cmd))
    return targets, links, commands


# --------------------------------------------------------------------------
# Rules


def check_platform_includes(root: str, files: list[str]) -> list[str]:
    problems = []
    for rel in files:
        if not under(rel, PLATFORM_DIR) or os.path.splitext(rel)[1] not in SOURCE_SUFFIXES:
            continue
        here = os.path.dirname(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            for lineno, text in enumerate(fh, 1):
                m = INCLUDE_RE.match(text)
                if not m:
                    continue
                inc = m.group(2).strip()
                if m.group(1) == '"' and (
                    inc.startswith(".") or os.path.exists(os.path.join(root, here, inc))
                ):
                    resolved = os.path.normpath(os.path.join(here, inc)).replace(os.sep, "/")
                else:
                    resolved = os.path.normpath(inc).replace(os.sep, "/")
                if under(resolved, "internal") and not under(resolved, BASE_DIR):
                    problems.append(
                        f"{rel}:{lineno}: platform code may include only {BASE_DIR}/ from "
                        f"internal/, not {inc} ({text.strip()})"
                    )
    return problems


def check_platform_links(targets: dict[str, Target], links: list[Link]) -> list[str]:
    problems = []
    for link in links:
        consumer = targets.get(link.consumer) if link.consumer else None
        in_platform = under(link.cmd.path, PLATFORM_DIR) or (consumer and under(consumer.path, PLATFORM_DIR))
        if not in_platform:
            continue
        for item in link.items:
            for name, t in targets.items():
                if under(t.path, "internal") and not under(t.path, BASE_DIR) and mentions(item.text, name):
                    problems.append(
                        f"{link.cmd.path}:{item.line}: platform target {link.consumer or '(directory)'} "
                        f"links {name} ({t.path}); platform may link only {BASE_DIR} from internal/"
                    )
    return problems


def app_link_allowed(link: Link, targets: dict[str, Target]) -> bool:
    if under(link.cmd.path, ENTRY_DIR):
        return True
    if link.consumer == APP_LIB:
        return True
    consumer = targets.get(link.consumer) if link.consumer else None
    return bool(consumer and consumer.kind != "library")


def check_app_links(targets: dict[str, Target], links: list[Link], commands: list[Command]) -> list[str]:
    problems = []
    for link in links:
        if app_link_allowed(link, targets):
            continue
        for item in link.items:
            if mentions(item.text, APP_LIB):
                who = link.consumer or "every target of the directory (link_libraries)"
                problems.append(
                    f"{link.cmd.path}:{item.line}: {who} links {APP_LIB}; no library may (only programs: "
                    f"the process entry, tests, fuzzers)"
                )
    # A name kept in a variable can reach a link line unseen.
    for cmd in commands:
        if cmd.name not in ("set", "list") or under(cmd.path, ENTRY_DIR) or under(cmd.path, APP_DIR):
            continue
        for arg in cmd.args[1:]:
            if mentions(arg.text, APP_LIB):
                problems.append(
                    f"{cmd.path}:{arg.line}: {cmd.name}() names {APP_LIB} outside {ENTRY_DIR}/ and "
                    f"{APP_DIR}/; it could reach a library's link line"
                )
    return problems


def check(root: str) -> list[str]:
    files = list(walk(root))
    targets, links, commands = read_build(root, files)
    return (
        check_platform_includes(root, files)
        + check_platform_links(targets, links)
        + check_app_links(targets, links, commands)
    )


def main(argv: list[str]) -> int:
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    try:
        problems = check(root)
    except CMakeSyntaxError as e:
        print(f"layer check: cannot read {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"layer check: {len(problems)} offence(s)", file=sys.stderr)
        return 1
    print("layer check: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

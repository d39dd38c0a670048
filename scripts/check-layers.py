#!/usr/bin/env python3
"""Checks that the components under src/ only use what they declare.

Every folder under src/ whose CMakeLists.txt calls vmwp_component(NAME SOURCES ... DEPS ...)
is a component; it owns every source and header in its folder and below, except the folders
that declare a component of their own. For each `#include "..."` of a component's files the
script finds the component that owns the included file and fails when that is neither the
component itself nor reachable through its declared DEPS (directly or transitively). It also
fails on a cycle among the declared DEPS, on a file that belongs to no component and on a
quoted include that names no file of the tree.

    python3 scripts/check-layers.py              check the repository this script lives in
    python3 scripts/check-layers.py --root DIR   check another tree (DIR/src)
    python3 scripts/check-layers.py --self-test  check the checker on small generated trees

Exit status 0 when the tree is clean, 1 with one line per finding otherwise.
"""

import argparse
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".c", ".cc", ".cpp", ".cxx")
COMPONENT_CALL = re.compile(r"\bvmwp_component\s*\(")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def strip_cmake_comments(text):
    """Removes '#' comments outside quoted arguments."""
    out = []
    for line in text.splitlines():
        in_quote = False
        cut = len(line)
        for i, ch in enumerate(line):
            if ch == '"' and (i == 0 or line[i - 1] != "\\"):
                in_quote = not in_quote
            elif ch == "#" and not in_quote:
                cut = i
                break
        out.append(line[:cut])
    return "\n".join(out)


def parse_component_calls(text):
    """Yields (name, deps) for every vmwp_component call of a CMakeLists text."""
    text = strip_cmake_comments(text)
    for match in COMPONENT_CALL.finditer(text):
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = text[match.end():i - 1].split()
        if not args:
            continue
        name, deps, section = args[0], [], None
        for arg in args[1:]:
            if arg in ("SOURCES", "DEPS"):
                section = arg
            elif section == "DEPS":
                deps.append(arg)
        yield name, deps


def code_lines(text):
    """Yields (line number, line) with block comments blanked, so commented-out includes do not count."""
    in_block = False
    for number, line in enumerate(text.splitlines(), 1):
        kept, i = [], 0
        while i < len(line):
            if in_block:
                end = line.find("*/", i)
                if end < 0:
                    i = len(line)
                else:
                    in_block, i = False, end + 2
            else:
                start = line.find("/*", i)
                if start < 0:
                    kept.append(line[i:])
                    i = len(line)
                else:
                    kept.append(line[i:start])
                    in_block, i = True, start + 2
        yield number, "".join(kept)


class Tree:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.src = os.path.join(self.root, "src")
        self.problems = []
        self.components = {}  # name -> folder relative to src ("" never: src/ itself is not a component)
        self.deps = {}        # name -> declared DEPS that are components
        self.folder_owner = {}

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def load_components(self):
        for folder, dirs, files in os.walk(self.src):
            dirs.sort()
            if "CMakeLists.txt" not in files:
                continue
            path = os.path.join(folder, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                calls = list(parse_component_calls(f.read()))
            if len(calls) > 1:
                self.problems.append(
                    f"{self.rel(path)}: declares {len(calls)} components; files are owned by folder, so one per folder")
            for name, deps in calls[:1]:
                if name in self.components:
                    self.problems.append(
                        f"{self.rel(path)}: component {name} is already declared in src/{self.components[name]}")
                    continue
                rel_folder = os.path.relpath(folder, self.src)
                self.components[name] = rel_folder
                self.folder_owner[rel_folder] = name
                self.deps[name] = deps
        # DEPS also name external libraries (CURL::libcurl, ${CMAKE_DL_LIBS}); only components count.
        for name in self.deps:
            self.deps[name] = [d for d in self.deps[name] if d in self.components]

    def owner(self, path):
        """The component owning a file: the nearest enclosing folder that declares one."""
        folder = os.path.relpath(os.path.dirname(os.path.abspath(path)), self.src)
        while True:
            if folder in self.folder_owner:
                return self.folder_owner[folder]
            if folder in ("", "."):
                return None
            folder = os.path.dirname(folder)

    def find_cycles(self):
        state = {}  # name -> 1 on the current path, 2 when finished
        stack = []
        reported = set()

        def visit(name):
            state[name] = 1
            stack.append(name)
            for dep in self.deps[name]:
                if state.get(dep) == 1:
                    cycle = stack[stack.index(dep):] + [dep]
                    key = frozenset(cycle)
                    if key not in reported:
                        reported.add(key)
                        self.problems.append("dependency cycle: " + " -> ".join(cycle))
                elif dep not in state:
                    visit(dep)
            stack.pop()
            state[name] = 2

        for name in sorted(self.deps):
            if name not in state:
                visit(name)

    def closure(self, name):
        seen, todo = {name}, [name]
        while todo:
            for dep in self.deps[todo.pop()]:
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        return seen

    def resolve(self, including_file, target):
        # Quoted includes are looked up next to the including file first, then from src/.
        for base in (os.path.dirname(including_file), self.src):
            candidate = os.path.normpath(os.path.join(base, target))
            if os.path.isfile(candidate):
                return candidate
        return None

    def check_includes(self):
        reach = {name: self.closure(name) for name in self.components}
        for folder, dirs, files in os.walk(self.src):
            dirs.sort()
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, file_name)
                user = self.owner(path)
                if user is None:
                    self.problems.append(f"{self.rel(path)}: belongs to no component (no vmwp_component above it)")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for number, line in code_lines(text):
                    match = INCLUDE_LINE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    resolved = self.resolve(path, target)
                    where = f"{self.rel(path)}:{number}"
                    if resolved is None:
                        self.problems.append(f'{where}: "{target}" names no file under src/')
                        continue
                    if not resolved.startswith(self.src + os.sep):
                        self.problems.append(f'{where}: "{target}" reaches outside src/')
                        continue
                    used = self.owner(resolved)
                    if used is None or used in reach[user]:
                        continue  # a file of no component was already reported by itself
                    self.problems.append(
                        f'{where}: {user} includes "{target}" of {used}, '
                        f"which is not {user} nor among its declared DEPS")

    def check(self):
        if not os.path.isdir(self.src):
            self.problems.append(f"{self.src}: no such folder")
            return self.problems
        self.load_components()
        self.find_cycles()
        self.check_includes()
        return self.problems


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test():
    """Runs the checker on generated trees whose findings are known; returns the failures."""
    base = {
        "src/CMakeLists.txt": "# only adds the folders\n",
        "src/low/CMakeLists.txt": "vmwp_component(low\n  SOURCES low.cpp  # comment ) with a paren\n  DEPS Threads::Threads)\n",
        "src/low/low.h": "#pragma once\n",
        "src/low/low.cpp": '#include "low/low.h"\n#include <vector>\n',
        "src/mid/CMakeLists.txt": "vmwp_component(mid SOURCES mid.cpp DEPS low)\n",
        "src/mid/mid.h": '#pragma once\n#include "low/low.h"\n',
        "src/mid/mid.cpp": '#include "mid.h"\n',
        "src/mid/inner/CMakeLists.txt": "vmwp_component(mid_inner SOURCES x.cpp DEPS mid)\n",
        "src/mid/inner/x.h": "#pragma once\n",
        "src/mid/inner/x.cpp": '#include "x.h"\n#include "mid/mid.h"\n',
        "src/top/CMakeLists.txt": "vmwp_component(top\n  SOURCES top.cpp\n  DEPS mid_inner)\n",
        # Reaches low/ only through mid_inner -> mid -> low.
        "src/top/top.cpp": '#include "low/low.h"\n/* #include "nowhere/gone.h"\n */\n// #include "x/y.h"\n',
    }
    cases = [
        ("a clean tree", {}, []),
        ("a lower component including a higher one",
         {"src/low/low.cpp": '#include "low/low.h"\n\n#include "top/top.h"\n', "src/top/top.h": ""},
         ['src/low/low.cpp:3: low includes "top/top.h" of top']),
        ("a parent component including its nested component",
         {"src/mid/mid.cpp": '#include "inner/x.h"\n'},
         ['src/mid/mid.cpp:1: mid includes "inner/x.h" of mid_inner']),
        ("a cycle among the declared dependencies",
         {"src/low/CMakeLists.txt": "vmwp_component(low SOURCES low.cpp DEPS top)\n"},
         ["dependency cycle: low -> top -> mid_inner -> mid -> low"]),
        ("a header of no component",
         {"src/loose/records.h": "#pragma once\n", "src/top/top.cpp": '#include "loose/records.h"\n'},
         ["src/loose/records.h: belongs to no component"]),
        ("an include of a missing file",
         {"src/top/top.cpp": '#include "mid/gone.h"\n'},
         ['src/top/top.cpp:1: "mid/gone.h" names no file']),
    ]
    failures = []
    for title, changes, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**base, **changes})
            problems = Tree(root).check()
        missing = [e for e in expected if not any(p.startswith(e) for p in problems)]
        extra = [p for p in problems if not any(p.startswith(e) for e in expected)]
        if missing or extra:
            failures.append(f"{title}: expected {expected}, found {problems}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="repository root holding src/ (default: the one this script is in)")
    parser.add_argument("--self-test", action="store_true", help="check the checker and exit")
    args = parser.parse_args()

    if args.self_test:
        failures = self_test()
        for failure in failures:
            print("self-test:", failure)
        print("self-test:", "FAILED" if failures else "passed")
        return 1 if failures else 0

    tree = Tree(args.root)
    problems = tree.check()
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layering problem(s) in {tree.src}")
        return 1
    print(f"layers clean: {len(tree.components)} components in {tree.src}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Line and branch coverage of the module code from gcov's JSON output.

Reads the output of `gcov --json-format --stdout` (one JSON document per line,
one document per object file) and prints, for each source file under the
given prefixes, the lines hit and the branches taken, then the totals. Only
lines and branches that gcov attributes to those files count: code the
compiler brings in from the kit's headers, and anything else outside the
module's own sources, is left out.

A line is executable when gcov lists it. A branch is one outgoing arc of a
conditional as gcov counts them; exception arcs (`throw`) are left out, as
module code is built without exceptions and has none. The same inline code
compiled into several objects is merged: a line or branch is covered when any
object covered it.

With --uncovered, every line never run and every branch never taken is listed
after the table, as file:line, with the branch's index among the branches of
that line (0-based, in gcov's order) and the function it belongs to.

With --lcov FILE, the same lines and branches are also written as an lcov
tracefile (DA and BRDA records, repository-relative paths) for genhtml.
"""

import argparse
import json
import os
import subprocess
import sys
from collections import defaultdict


def normalise(path, roots):
    """A repository-relative path for a gcov file name (relative or absolute)."""
    path = os.path.normpath(path)
    for root in roots:
        root = os.path.normpath(root)
        if path.startswith(root + os.sep):
            return path[len(root) + 1:]
    return path


def load(stream, prefixes, roots):
    # (file, line) -> run count; (file, line, function, index) -> taken count.
    lines = defaultdict(int)
    branches = defaultdict(int)
    for text in stream:
        text = text.strip()
        if not text:
            continue
        document = json.loads(text)
        for entry in document.get("files", []):
            name = normalise(entry["file"], roots)
            if not name.startswith(prefixes):
                continue
            for line in entry.get("lines", []):
                key = (name, line["line_number"])
                lines[key] += line["count"]
                function = line.get("function_name", "")
                index = 0
                for branch in line.get("branches", []):
                    if branch.get("throw", False):
                        continue
                    branches[(name, line["line_number"], function, index)] += branch["count"]
                    index += 1
    return lines, branches


def demangled(names):
    """Readable C++ names for gcov's mangled ones (c++filt, from binutils); a
    name stays as it is when c++filt is missing."""
    names = sorted(set(names))
    try:
        done = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True, text=True,
                              check=True)
    except (OSError, subprocess.CalledProcessError):
        return {name: name for name in names}
    readable = done.stdout.splitlines()
    if len(readable) != len(names):
        return {name: name for name in names}
    return dict(zip(names, readable))


def write_lcov(path, files, lines, branches):
    """The counts as an lcov tracefile: one record per source file."""
    by_file_lines = defaultdict(dict)
    for (name, number), count in lines.items():
        by_file_lines[name][number] = count
    by_file_branches = defaultdict(list)
    for (name, number, function, index), count in sorted(branches.items()):
        by_file_branches[name].append((number, function, index, count))
    with open(path, "w") as out:
        for name in files:
            out.write(f"TN:\nSF:{name}\n")
            blocks = {}
            branches_hit = 0
            for number, function, index, count in by_file_branches[name]:
                # A block number per (line, function): BRDA:line,block,branch,taken.
                block = blocks.setdefault((number, function), len(blocks))
                taken = str(count) if by_file_lines[name].get(number, 0) > 0 else "-"
                out.write(f"BRDA:{number},{block},{index},{taken}\n")
                branches_hit += count > 0
            out.write(f"BRF:{len(by_file_branches[name])}\nBRH:{branches_hit}\n")
            for number in sorted(by_file_lines[name]):
                out.write(f"DA:{number},{by_file_lines[name][number]}\n")
            hit = sum(1 for count in by_file_lines[name].values() if count > 0)
            out.write(f"LF:{len(by_file_lines[name])}\nLH:{hit}\nend_of_record\n")


def percent(hit, total):
    return 100.0 * hit / total if total else 100.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prefix", action="append", required=True,
                        help="count only files whose repository path starts with this (repeatable)")
    parser.add_argument("--root", action="append", default=[],
                        help="repository root, stripped from absolute file names (repeatable)")
    parser.add_argument("--uncovered", action="store_true", help="list every uncovered line and branch")
    parser.add_argument("--lcov", metavar="FILE", help="also write an lcov tracefile of the counts")
    parser.add_argument("input", nargs="?", help="gcov JSON lines (default: standard input)")
    args = parser.parse_args()

    stream = open(args.input) if args.input else sys.stdin
    lines, branches = load(stream, tuple(args.prefix), args.root)
    if not lines:
        print("coverage: no data for " + ", ".join(args.prefix), file=sys.stderr)
        return 1

    files = sorted({name for name, _ in lines})
    per_file = {}
    for name in files:
        per_file[name] = [0, 0, 0, 0]  # lines hit, lines, branches taken, branches
    for (name, _), count in lines.items():
        per_file[name][1] += 1
        per_file[name][0] += count > 0
    for (name, _, _, _), count in branches.items():
        per_file[name][3] += 1
        per_file[name][2] += count > 0

    width = max(len(name) for name in files + ["total"])
    print(f"{'file':<{width}}  {'lines':>15}  {'branches':>15}")
    totals = [0, 0, 0, 0]
    for name in files:
        lh, lt, bh, bt = per_file[name]
        totals = [a + b for a, b in zip(totals, per_file[name])]
        print(f"{name:<{width}}  {lh:>5}/{lt:<5}{percent(lh, lt):5.1f}%  {bh:>5}/{bt:<5}{percent(bh, bt):5.1f}%")
    lh, lt, bh, bt = totals
    print(f"{'total':<{width}}  {lh:>5}/{lt:<5}{percent(lh, lt):5.1f}%  {bh:>5}/{bt:<5}{percent(bh, bt):5.1f}%")

    if args.lcov:
        write_lcov(args.lcov, files, lines, branches)

    if args.uncovered:
        print()
        print("uncovered:")
        # Branches of one line, in gcov's order across its functions.
        by_line = defaultdict(list)
        readable = demangled(function for (_, _, function, _) in branches)
        for (name, number, function, index), count in sorted(branches.items()):
            by_line[(name, number)].append((readable.get(function, function), index, count))
        for name, number in sorted(set(lines) | set(by_line)):
            if lines.get((name, number), 0) == 0:
                count = len(by_line.get((name, number), []))
                suffix = f" ({count} branches never evaluated)" if count else ""
                print(f"{name}:{number}: line not run{suffix}")
                continue
            arcs = by_line.get((name, number), [])
            for position, (function, _, count) in enumerate(arcs):
                if count == 0:
                    print(f"{name}:{number}: branch {position} of {len(arcs)} not taken  [{function}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())

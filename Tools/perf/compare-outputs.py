#!/usr/bin/env python3
"""Compares two directories written by Tools/perf/run-outputs.sh, file by
file. Addresses inside the quorvel-emu program itself (its globals, as the
module's state and some service arguments show them) move with every build,
so hexadecimal numbers that fall in the program's load range are masked
first, and so are 8-byte little-endian values in the program's range within
byte dumps ("40 00 ... 2B 55 59 00 ...", a status code's data with a pointer
to a format string in it); every other byte must match.

Usage: compare-outputs.py BEFORE_DIR AFTER_DIR [PROGRAM_LOW PROGRAM_HIGH]
(the program range defaults to the one both directories' program-range files
give, which run-outputs.sh writes from each program's loaded segments, and
without them to 0x400000-0x2000000, a non-PIE executable's).
Exits 0 when everything matches, 1 with the differing lines otherwise.
"""
import difflib
import os
import re
import sys


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    before, after = sys.argv[1], sys.argv[2]
    low, high = (int(sys.argv[3], 0), int(sys.argv[4], 0)) if len(sys.argv) == 5 else (0x400000, 0x2000000)
    ranges = [os.path.join(d, "program-range") for d in (before, after)]
    if len(sys.argv) == 3 and all(os.path.exists(r) for r in ranges):
        bounds = []
        for r in ranges:
            with open(r) as f:
                bounds.append([int(v, 0) for v in f.read().split()])
        low, high = min(b[0] for b in bounds), max(b[1] for b in bounds)
        print(f"program addresses {low:#x}-{high:#x} masked")
    hex_number = re.compile(r"0x[0-9A-Fa-f]+")

    byte_dump = re.compile(r"(?<![0-9A-Fa-f])[0-9A-F]{2}(?: [0-9A-F]{2}){7,}(?![0-9A-Fa-f])")

    def mask_dump(match):
        data = match.group(0).split(" ")
        for at in range(0, len(data) - 7, 8):
            if low <= int.from_bytes(bytes(int(b, 16) for b in data[at:at + 8]), "little") < high:
                data[at:at + 8] = ["PP"] * 8
        return " ".join(data)

    def mask(text):
        text = hex_number.sub(lambda m: "0x<program>" if low <= int(m.group(0), 16) < high else m.group(0), text)
        return byte_dump.sub(mask_dump, text)

    names_before, names_after = (set(os.listdir(d)) - {"program-range"} for d in (before, after))
    if not names_before:
        print(f"{before} is empty", file=sys.stderr)
        return 2
    failed = False
    for name in sorted(names_before ^ names_after):
        print(f"only in {'the first' if name in names_before else 'the second'}: {name}")
        failed = True
    for name in sorted(names_before & names_after):
        with open(os.path.join(before, name), errors="replace") as f:
            a = mask(f.read()).splitlines()
        with open(os.path.join(after, name), errors="replace") as f:
            b = mask(f.read()).splitlines()
        if a != b:
            failed = True
            for line in list(difflib.unified_diff(a, b, name, name, lineterm="", n=1))[:20]:
                print(line)
    print(f"{len(names_before & names_after)} files compared: {'differences found' if failed else 'all identical'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

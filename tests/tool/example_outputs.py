#!/usr/bin/env python3
"""Checks what quorvel-emu writes for every scenario in examples/.

  determinism  two runs of each example, in separate processes, give the same
               bytes: the JSON report, the text log with its trace, and the
               trace-event file; with the host build and with the image.

Every example runs with the host build and, when an image is given, with
the image (an example that patches fixed build settings is refused by the
image and runs with the host build only). The examples are split between
CI jobs by the GoogleTest convention: GTEST_TOTAL_SHARDS jobs, this one
GTEST_SHARD_INDEX (from 0), each taking every N-th example.

Usage: example_outputs.py CHECK TOOL EXAMPLES_DIR [--image IMAGE]
Exits 0 when every example passes, 1 when one fails, 2 on bad arguments.
"""
import argparse
import os
import subprocess
import sys
import tempfile


def shard(items):
    """The part of items this shard runs (all of them without sharding)."""
    total = os.environ.get("GTEST_TOTAL_SHARDS")
    index = os.environ.get("GTEST_SHARD_INDEX")
    if total is None and index is None:
        return items
    try:
        total, index = int(total), int(index)
    except (TypeError, ValueError):
        raise SystemExit("example_outputs: GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX must both be numbers")
    if total < 1 or not 0 <= index < total:
        raise SystemExit(f"example_outputs: shard {index} of {total} does not exist")
    return items[index::total]


def run_tool(tool, arguments, scenario):
    """Runs the tool; returns (exit code, stdout bytes, stderr bytes)."""
    done = subprocess.run([tool, *arguments, scenario], capture_output=True, timeout=120, check=False)
    return done.returncode, done.stdout, done.stderr


def refused_by_image(tool, image, scenario):
    code, _, err = run_tool(tool, ["run", "-q", "--image", image], scenario)
    return code == 2 and b"needs the host build" in err


def builds(tool, image, scenario):
    """The builds an example runs on: ("host", []) and ("image", [--image ...])."""
    out = [("host", [])]
    if image and not refused_by_image(tool, image, scenario):
        out.append(("image", ["--image", image]))
    return out


def outputs(tool, build_arguments, scenario, scratch):
    """Everything one run writes: JSON report, text log and trace, trace events."""
    events = os.path.join(scratch, "events.json")
    code, report, err = run_tool(tool, ["run", "--json", "--trace-events", events, *build_arguments], scenario)
    if code not in (0, 1, 3):
        raise RuntimeError(f"run --json exited {code}: {err.decode(errors='replace').strip()}")
    with open(events, "rb") as file:
        trace_events = file.read()
    _, text, _ = run_tool(tool, ["run", "--trace", *build_arguments], scenario)
    return {"JSON report": report, "text log": text, "trace events": trace_events}


def first_difference(a, b):
    lines_a, lines_b = a.splitlines(), b.splitlines()
    for number, (x, y) in enumerate(zip(lines_a, lines_b), 1):
        if x != y:
            return f"line {number}: {x.decode(errors='replace')!r} then {y.decode(errors='replace')!r}"
    return f"{len(lines_a)} lines then {len(lines_b)}"


def check_determinism(tool, image, examples):
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorvel-determinism-") as scratch:
        for scenario in examples:
            name = os.path.basename(scenario)
            for build, arguments in builds(tool, image, scenario):
                first = outputs(tool, arguments, scenario, scratch)
                second = outputs(tool, arguments, scenario, scratch)
                for what in first:
                    if first[what] != second[what]:
                        failures.append(f"{name} ({build}): the {what} differs between two runs, "
                                        f"{first_difference(first[what], second[what])}")
                print(f"{name} ({build}): {'same bytes' if first == second else 'DIFFERS'}")
    return failures


CHECKS = {"determinism": check_determinism}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("tool")
    parser.add_argument("examples")
    parser.add_argument("--image", default="")
    options = parser.parse_args()
    if not os.access(options.tool, os.X_OK):
        print(f"example_outputs: {options.tool} is not an executable quorvel-emu", file=sys.stderr)
        return 2
    if options.image and not os.path.isfile(options.image):
        print(f"example_outputs: {options.image}: no such image", file=sys.stderr)
        return 2
    examples = sorted(os.path.join(options.examples, name) for name in os.listdir(options.examples)
                      if name.endswith(".toml"))
    if not examples:
        print(f"example_outputs: {options.examples} holds no scenario (*.toml)", file=sys.stderr)
        return 2
    mine = shard(examples)
    failures = CHECKS[options.check](options.tool, options.image, mine)
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    print(f"{options.check}: {len(mine)} of {len(examples)} examples, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

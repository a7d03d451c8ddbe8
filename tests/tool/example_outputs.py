#!/usr/bin/env python3
"""Checks what quorvel-emu writes for every scenario in examples/.

  determinism  two runs of each example, in separate processes, give the same
               bytes: the JSON report, the text log with its trace, and the
               trace-event file; with the host build and with the image.
  schema       each example's JSON report is valid under the report's JSON
               Schema (docs/report.schema.json, draft 2020-12), checked with
               the jsonschema package (Debian: python3-jsonschema).
  trace        each example's trace-event file keeps the rules of the Trace
               Event Format, read by the reader below, which knows nothing of
               how the tool writes it.

Every example runs with the host build and, when an image is given, with
the image (an example that patches fixed build settings is refused by the
image and runs with the host build only). The examples are split between
CI jobs by the GoogleTest convention: GTEST_TOTAL_SHARDS jobs, this one
GTEST_SHARD_INDEX (from 0), each taking every N-th example.

Usage: example_outputs.py CHECK TOOL EXAMPLES_DIR [--image IMAGE] [--schema FILE]
Exits 0 when every example passes, 1 when one fails, 2 on bad arguments.
"""
import argparse
import json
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


def refused_by_sanitizer_build(tool, scenario):
    """A board whose flash lies where the sanitizer build keeps its shadow
    memory runs in the plain build only; that build says so."""
    code, _, err = run_tool(tool, ["run", "-q"], scenario)
    return code == 2 and b"this is the sanitizer build" in err


def builds(tool, image, scenario):
    """The builds an example runs on: ("host", []) and ("image", [--image ...])."""
    if refused_by_sanitizer_build(tool, scenario):
        print(f"{os.path.basename(scenario)}: skipped, the sanitizer build cannot map its flash")
        return []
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


def check_schema(tool, image, examples, schema_path):
    try:
        import jsonschema
    except ImportError:
        raise SystemExit("example_outputs: the schema check needs the jsonschema package "
                         "(Debian: python3-jsonschema, see Tools/install-deps.sh)")
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = []
    for scenario in examples:
        name = os.path.basename(scenario)
        for build, arguments in builds(tool, image, scenario):
            code, out, err = run_tool(tool, ["run", "--json", *arguments], scenario)
            if code not in (0, 1, 3):
                failures.append(f"{name} ({build}): run --json exited {code}: {err.decode(errors='replace').strip()}")
                continue
            errors = sorted(validator.iter_errors(json.loads(out)), key=lambda e: list(e.absolute_path))
            for error in errors[:5]:
                where = "/".join(str(part) for part in error.absolute_path) or "(top)"
                failures.append(f"{name} ({build}): {where}: {error.message}")
            print(f"{name} ({build}): {'valid' if not errors else f'{len(errors)} errors'}")
    return failures


# The Trace Event Format: the phases a reader knows, and the metadata names.
PHASES = set("BEXiIbneCMPOND(){}sft") | {"R"}
METADATA_NAMES = {"process_name", "thread_name", "process_sort_index", "thread_sort_index", "process_labels"}


def trace_problems(document):
    """Every rule of the format the document breaks, as text."""
    problems = []
    if isinstance(document, dict):
        events = document.get("traceEvents")
        if not isinstance(events, list):
            return ["the object form needs a traceEvents array"]
        unit = document.get("displayTimeUnit", "ms")
        if unit not in ("ms", "ns"):
            problems.append(f"displayTimeUnit {unit!r} is neither ms nor ns")
    elif isinstance(document, list):
        events = document
    else:
        return ["a trace is a JSON array of events or an object with traceEvents"]
    named_threads, named_processes, used = set(), set(), set()
    open_slices, complete = {}, {}
    for index, event in enumerate(events):
        where = f"event {index}"
        if not isinstance(event, dict):
            problems.append(f"{where}: not an object")
            continue
        phase = event.get("ph")
        if phase not in PHASES:
            problems.append(f"{where}: unknown phase {phase!r}")
            continue
        for key, kind in (("name", str), ("cat", str), ("pid", int), ("tid", int)):
            if not isinstance(event.get(key), kind) or isinstance(event.get(key), bool):
                problems.append(f"{where} ({phase}): {key} missing or not a {kind.__name__}")
        ts = event.get("ts")
        if not isinstance(ts, (int, float)) or isinstance(ts, bool) or ts < 0:
            problems.append(f"{where} ({phase}): ts missing or not a time (microseconds, not negative)")
            continue
        if "args" in event and not isinstance(event["args"], dict):
            problems.append(f"{where}: args is not an object")
        track = (event.get("pid"), event.get("tid"))
        if phase == "M":
            if event.get("name") not in METADATA_NAMES:
                problems.append(f"{where}: unknown metadata {event.get('name')!r}")
            elif event["name"].endswith("_name") and not isinstance(event.get("args", {}).get("name"), str):
                problems.append(f"{where}: {event['name']} without args.name")
            if event.get("name") == "thread_name":
                named_threads.add(track)
            if event.get("name") == "process_name":
                named_processes.add(event.get("pid"))
            continue
        used.add(track)
        if phase == "X":
            dur = event.get("dur")
            if not isinstance(dur, (int, float)) or dur < 0:
                problems.append(f"{where}: a complete event needs a dur, not negative")
            else:
                complete.setdefault(track, []).append((ts, ts + dur, event.get("name")))
        elif phase in "iI":
            if event.get("s", "t") not in ("g", "p", "t"):
                problems.append(f"{where}: instant scope {event.get('s')!r} is not g, p or t")
        elif phase == "B":
            open_slices.setdefault(track, []).append(ts)
        elif phase == "E":
            if not open_slices.get(track):
                problems.append(f"{where}: an end event with no begin on its thread")
            elif open_slices[track].pop() > ts:
                problems.append(f"{where}: ends before its begin")
    for track, left in open_slices.items():
        if left:
            problems.append(f"thread {track}: {len(left)} begin events never end")
    # Slices of one thread nest: one that starts inside another ends inside it.
    for track, slices in complete.items():
        stack = []
        for start, end, name in sorted(slices, key=lambda s: (s[0], -s[1])):
            while stack and stack[-1][1] <= start:
                stack.pop()
            if stack and end > stack[-1][1] + 1e-6:
                problems.append(f"thread {track}: {name!r} ({start}..{end}) overlaps {stack[-1][2]!r} "
                                f"({stack[-1][0]}..{stack[-1][1]}) without nesting")
            stack.append((start, end, name))
    for track in sorted(used - named_threads):
        problems.append(f"thread {track} has events but no thread_name")
    for pid in sorted({pid for pid, _ in used} - named_processes):
        problems.append(f"process {pid} has events but no process_name")
    return problems


def check_trace(tool, image, examples, _schema):
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorvel-trace-") as scratch:
        events = os.path.join(scratch, "events.json")
        for scenario in examples:
            name = os.path.basename(scenario)
            for build, arguments in builds(tool, image, scenario):
                code, _, err = run_tool(tool, ["run", "-q", "--trace-events", events, *arguments], scenario)
                if code not in (0, 1, 3):
                    failures.append(f"{name} ({build}): run exited {code}: {err.decode(errors='replace').strip()}")
                    continue
                with open(events, encoding="utf-8") as file:
                    problems = trace_problems(json.load(file))
                failures.extend(f"{name} ({build}): {problem}" for problem in problems[:5])
                print(f"{name} ({build}): {'keeps the format' if not problems else f'{len(problems)} problems'}")
    return failures


CHECKS = {
    "determinism": lambda tool, image, examples, _schema: check_determinism(tool, image, examples),
    "schema": check_schema,
    "trace": check_trace,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("tool")
    parser.add_argument("examples")
    parser.add_argument("--image", default="")
    parser.add_argument("--schema", default="", help="the report's JSON Schema (for the schema check)")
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
    if options.check == "schema" and not os.path.isfile(options.schema):
        print(f"example_outputs: the schema check needs --schema FILE ({options.schema or 'none given'})",
              file=sys.stderr)
        return 2
    mine = shard(examples)
    failures = CHECKS[options.check](options.tool, options.image, mine, options.schema)
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    print(f"{options.check}: {len(mine)} of {len(examples)} examples, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

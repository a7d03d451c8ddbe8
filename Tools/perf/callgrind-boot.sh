#!/usr/bin/env bash
# One default boot of the host build, counted in ways that do not depend on
# the machine:
#   - instructions executed in module code (source files under Universal/ and
#     Library/, by their own cost, so calls into the host platform and the
#     kit are not included), with and without the TSC calibration wait and
#     the UART transmitter wait;
#   - firmware-service calls per boot, by service (the report's call log);
#   - virtual time from entry to return, and the parts of it spent in the
#     calibration wait (ACPI PM timer polling) and the UART wait (line-status
#     polling), from the report's hardware log.
# Usage: Tools/perf/callgrind-boot.sh [BUILD_DIR] [SCENARIO.toml]
# BUILD_DIR defaults to build/host; the embedded default scenario is used when
# no scenario is given.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/host}" && pwd)
scenario=${2:-}
emu=$build/quorvel-emu
[[ -x $emu ]] || { echo "no quorvel-emu in $build" >&2; exit 2; }
# Module code is found by its source paths, which are this checkout's: a
# build of another checkout would count nothing.
. "$root/Tools/perf/build-of-checkout.sh"
require_build_of_checkout callgrind-boot "$build" "$root"
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The calibration wait, as callgrind names its function. The UART wait
# (the line-status polling loop) is inlined into SerialPortInitialize, so it
# has no function of its own to switch counting on and off around; that
# function's own cost is the bound reported for it.
calibration='*CalibrateTscFrequency*'
uart_function='SerialPortInitialize'

run_args=(run --quiet)
[[ -n $scenario ]] && run_args+=("$scenario")

valgrind --tool=callgrind --callgrind-out-file="$work/all.out" "$emu" "${run_args[@]}" >/dev/null 2>"$work/all.log"
# --toggle-collect switches counting over while the wait runs. It also turns
# counting off at the start unless --collect-atstart=yes comes after it.
valgrind --tool=callgrind --callgrind-out-file="$work/nowait.out" \
  --toggle-collect="$calibration" --collect-atstart=yes \
  "$emu" "${run_args[@]}" >/dev/null 2>"$work/nowait.log"
valgrind --tool=callgrind --callgrind-out-file="$work/calibration.out" \
  --toggle-collect="$calibration" \
  "$emu" "${run_args[@]}" >/dev/null 2>"$work/calibration.log"

for name in all nowait calibration; do
  callgrind_annotate --inclusive=no --threshold=100 "$work/$name.out" >"$work/$name.txt" 2>/dev/null
done
"$emu" run --json ${scenario:+"$scenario"} >"$work/report.json" || true

python3 - "$work" "$root" "$build" "$uart_function" <<'PY'
import collections, json, os, re, sys

work, root, build, uart_function = sys.argv[1:5]
build_rel = os.path.relpath(build, root)

def module_file(path):
    # Module paths are recorded relative to the source root; the debugger
    # view may put the build directory in front. The path from the source
    # root for a module file, else None.
    for prefix in (root + "/", build + "/", build_rel + "/"):
        if path.startswith(prefix):
            path = path[len(prefix):]
    # The compilers write module paths from "." (the build folder).
    while path.startswith("./"):
        path = path[2:]
    return path if path.startswith("Universal/") or path.startswith("Library/") else None

line = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.+?):(.+?)(?: \[.*\])?$")

def program_total(name):
    with open(os.path.join(work, name + ".txt")) as listing:
        for text in listing:
            if "PROGRAM TOTALS" in text:
                return int(text.split()[0].replace(",", ""))
    return 0

def module_instructions(name):
    total = 0
    by_file = collections.Counter()
    by_function = collections.Counter()
    with open(os.path.join(work, name + ".txt")) as listing:
        for text in listing:
            match = line.match(text)
            if not match or match.group(2) == "???":
                continue
            count = int(match.group(1).replace(",", ""))
            path = module_file(match.group(2))
            if path:
                total += count
                by_function[match.group(3).split("(")[0]] += count
                by_file[path] += count
    return total, by_file, by_function

with open(os.path.join(work, "report.json")) as data:
    report = json.load(data)
scenario_name = report.get("scenario", "?")

everything, by_file, by_function = module_instructions("all")
if everything == 0:
    sys.exit("callgrind-boot: no instruction of module code (Universal/, Library/) in the profile: the build "
             "has no line information for the module, or its paths are not this checkout's")
outside_calibration, _, _ = module_instructions("nowait")
calibration, _, _ = module_instructions("calibration")
uart_bound = by_function[uart_function]

print(f"Instructions executed in module code (Universal/, Library/), one boot of scenario \"{scenario_name}\"")
print(f"  all module code                            {everything:>10,}")
print(f"  of it in the calibration wait              {calibration:>10,}")
print(f"  outside the calibration wait               {outside_calibration:>10,}")
print(f"  of that, at most in the UART wait          {uart_bound:>10,}  (all of {uart_function})")
print(f"  outside both waits, at least               {outside_calibration - uart_bound:>10,}")
print("Instructions of the whole process (host platform, libraries, start-up)")
print(f"  all                                        {program_total('all'):>10,}")
print(f"  in the calibration wait, with the platform {program_total('calibration'):>10,}")
print("  by file (all module code):")
for path, count in by_file.most_common():
    print(f"    {count:>10,}  {path}")

print()
print(f"Firmware-service calls per boot: {len(report['calls'])}")
for service, count in collections.Counter(c["service"] for c in report["calls"]).most_common():
    print(f"  {count:>5}  {service}")

clock = report["clock"]
hz = clock["tsc_hz"]
def span(predicate):
    # Ticks a polling loop accounts for: from the access before its first
    # poll to its last poll, summed over each run of polls.
    ticks, previous, run_start = 0, 0, None
    for access in report["hardware"]:
        if predicate(access):
            if run_start is None:
                run_start = previous
            run_end = access["time"]
        elif run_start is not None:
            ticks += run_end - run_start
            run_start = None
        previous = access["time"]
    if run_start is not None:
        ticks += run_end - run_start
    return ticks

pm_timer = lambda a: a["space"] == "io" and not a["write"] and int(a["address"], 16) in (0x508, 0x408, 0x1808)
uart_base = int(report["uarts"][0]["base"], 16) if report.get("uarts") else None
uart_lsr = lambda a: uart_base is not None and a["space"] == "io" and not a["write"] and int(a["address"], 16) == uart_base + 5
total = clock["now"]
calibration_ticks = span(pm_timer)
uart_ticks = span(uart_lsr)
us = lambda t: t * 1e6 / hz if hz else float("nan")
print()
print(f"Virtual time, entry to return ({clock['mode']} clock, {hz:,} Hz TSC)")
print(f"  total             {total:>12,} ticks  {us(total):10.1f} us")
print(f"  calibration wait  {calibration_ticks:>12,} ticks  {us(calibration_ticks):10.1f} us")
print(f"  UART wait         {uart_ticks:>12,} ticks  {us(uart_ticks):10.1f} us")
print(f"  the rest          {total - calibration_ticks - uart_ticks:>12,} ticks  {us(total - calibration_ticks - uart_ticks):10.1f} us")
PY

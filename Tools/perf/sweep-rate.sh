#!/usr/bin/env bash
# The fault sweep's rate: `quorvel-emu faults SCENARIO` REPEATS times
# (default 10), each timed on the wall clock, with a `quorvel-emu run -q
# SCENARIO` timed beside it. Two figures per repetition:
#   - command: the sweep's faulted runs over the whole command's time
#     (process start-up and the healthy run included);
#   - sweep:   the faulted runs over the time the sweep adds to a plain run
#     of the same scenario (the faults command less the run command), that
#     is the rate of the faulted runs themselves.
# Then min / median / max of each.
#
# Usage: Tools/perf/sweep-rate.sh BUILD_DIR [SCENARIO.toml] [REPEATS] [-- OPTIONS]
# BUILD_DIR is a host build of this checkout (the host preset: build/host).
# SCENARIO defaults to examples/default.toml. OPTIONS after -- go to
# `quorvel-emu faults` (e.g. -- --jobs 4).
# Timing figures: not a test, and nothing checks them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
positional=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do positional+=("$1"); shift; done
[ $# -gt 0 ] && shift
options=("$@")
set -- "${positional[@]}"
if [ $# -lt 1 ] || [ $# -gt 3 ] || [ "$1" = --help ] || [ "$1" = -h ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  [ $# -ge 1 ] && { [ "$1" = --help ] || [ "$1" = -h ]; } && exit 0
  exit 2
fi
build="$1"
scenario="${2:-$root/examples/default.toml}"
repeats="${3:-10}"
[ -d "$build" ] || { echo "sweep-rate: $build is no directory: give a host build (e.g. build/host)" >&2; exit 2; }
build="$(cd "$build" && pwd)"
emu="$build/quorvel-emu"
[ -x "$emu" ] || { echo "sweep-rate: no quorvel-emu in $build: build it first (cmake --build --preset host)" >&2; exit 2; }
. "$root/Tools/perf/build-of-checkout.sh"
require_build_of_checkout sweep-rate "$build" "$root"
# A build with sanitizers, coverage counters or without optimisation
# measures those, not the sweep.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
for flag in QUORVEL_SANITIZE QUORVEL_COVERAGE QUORVEL_FUZZ; do
  case "$(cache "$flag")" in ON | on | TRUE | true | 1)
    echo "sweep-rate: $build is built with $flag=ON: time an optimised host build (the host preset, build/host)" >&2
    exit 2 ;;
  esac
done
case "$(cache CMAKE_BUILD_TYPE)" in
  RelWithDebInfo | Release) ;;
  *) echo "sweep-rate: $build is a '$(cache CMAKE_BUILD_TYPE)' build: time an optimised one (RelWithDebInfo, the host preset)" >&2; exit 2 ;;
esac
[ -f "$scenario" ] || { echo "sweep-rate: no scenario file $scenario" >&2; exit 2; }
case "$repeats" in '' | *[!0-9]* | 0) echo "sweep-rate: REPEATS must be a positive number, not '$repeats'" >&2; exit 2 ;; esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now() { date +%s%N; }

# The sweep must be a sweep: exit 0 (sound) or 1 (unsound runs), a runs line.
status=0
"$emu" faults "${options[@]}" "$scenario" >"$work/out" 2>"$work/err" || status=$?
runs="$(sed -n 's/^runs  *\([0-9][0-9]*\)$/\1/p' "$work/out")"
if [ "$status" -gt 1 ] || [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
  echo "sweep-rate: quorvel-emu faults ${options[*]} $scenario gave no sweep (exit $status):" >&2
  head -5 "$work/out" "$work/err" >&2
  exit 2
fi
[ "$status" -eq 1 ] && echo "sweep-rate: note: the sweep has unsound runs (exit 1); timing it all the same" >&2
"$emu" run -q "$scenario" >/dev/null 2>&1 || true

echo "quorvel-emu faults ${options[*]:+${options[*]} }$(basename "$scenario"): $runs faulted runs; $repeats repetitions"
printf '%-4s %12s %12s %14s %12s\n' "#" "faults ms" "run -q ms" "command runs/s" "sweep runs/s"
: >"$work/command"
: >"$work/sweep"
for ((i = 1; i <= repeats; i++)); do
  start=$(now)
  "$emu" faults "${options[@]}" "$scenario" >/dev/null 2>&1 || true
  middle=$(now)
  "$emu" run -q "$scenario" >/dev/null 2>&1 || true
  end=$(now)
  faults_ns=$((middle - start))
  run_ns=$((end - middle))
  swept_ns=$((faults_ns - run_ns))
  [ "$swept_ns" -gt 0 ] || swept_ns=1
  command_rate=$((runs * 1000000000 / faults_ns))
  sweep_rate=$((runs * 1000000000 / swept_ns))
  echo "$command_rate" >>"$work/command"
  echo "$sweep_rate" >>"$work/sweep"
  printf '%-4s %12s %12s %14s %12s\n' "$i" "$((faults_ns / 1000000)).$(((faults_ns / 100000) % 10))" \
    "$((run_ns / 1000000)).$(((run_ns / 100000) % 10))" "$command_rate" "$sweep_rate"
done
summary() {
  sort -n "$1" | awk -v name="$2" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)
    printf "%-26s min %6d  median %6d  max %6d\n", name, v[1], m, v[NR] }'
}
summary "$work/command" "command runs/s"
summary "$work/sweep" "sweep runs/s (less run -q)"

#!/usr/bin/env bash
# The TSC calibration on the real clock against the kernel's figure: runs the
# default scenario with [clock] mode = "real" RUNS times (default 10), with
# the host build or with an image, and prints the error of each calibrated
# frequency in ppm and their median.
#
# The reference is the kernel's "tsc: Detected ... MHz" when the kernel log
# still holds it; otherwise the host's TSC counted over one second of
# CLOCK_MONOTONIC_RAW, which the kernel drives from the TSC at the rate it
# took for it (the same figure to a few ppm).
#
# Usage: Tools/perf/real-clock-error.sh [--image IMAGE] [RUNS]
# Timing figures: not a test, and nothing checks them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
emu="${QUORVEL_EMU:-$root/build/host/quorvel-emu}"
image=()
if [ "${1:-}" = --image ]; then image=(--image "$2"); shift 2; fi
runs="${1:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sed 's/^mode = "virtual".*/mode = "real"/' "$root/examples/default.toml" >"$work/real.toml"
grep -q '^mode = "real"' "$work/real.toml" || { echo "real-clock-error: no [clock] mode line in examples/default.toml" >&2; exit 2; }

reference_mhz="$(dmesg 2>/dev/null | sed -n 's/.*tsc: Detected \([0-9.]*\) MHz.*/\1/p' | head -1 || true)"
if [ -n "$reference_mhz" ]; then
  echo "reference: the kernel's figure, tsc: Detected $reference_mhz MHz"
else
  cat >"$work/rate.c" <<'C'
#include <stdio.h>
#include <time.h>
#include <x86intrin.h>
static double Now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC_RAW, &t); return t.tv_sec * 1e9 + t.tv_nsec; }
int main(void) {
  double start = Now(); unsigned long long tsc = __rdtsc();
  double end;
  while ((end = Now()) - start < 1e9) {}
  unsigned long long ticks = __rdtsc() - tsc;
  printf("%.6f\n", (double)ticks / (end - start) * 1e3);
  return 0;
}
C
  cc -O2 -o "$work/rate" "$work/rate.c"
  reference_mhz="$("$work/rate")"
  echo "reference: the TSC over 1 s of CLOCK_MONOTONIC_RAW, $reference_mhz MHz (the kernel log no longer holds its figure)"
fi

for _ in $(seq "$runs"); do
  "$emu" run --json "${image[@]}" "$work/real.toml" | python3 -c '
import json, sys
report = json.load(sys.stdin)
entry = [e for e in report["configuration_table"] if e.get("name") == "gTscFrequencyGuid"][0]
hz = int(entry["value"], 16)
reference = float(sys.argv[1]) * 1e6
print("%.0f %d %d" % ((hz - reference) / reference * 1e6, hz, report["clock"]["tsc_reads"]))' "$reference_mhz"
done >"$work/runs"
sort -n "$work/runs" | awk -v what="${image[1]:-host build}" '
  {ppm[NR] = $1; hz[NR] = $2; reads = $3; line = line sprintf(" %+d", $1)}
  END {
    printf "%s: %d runs, error in ppm:%s\n", what, NR, line
    printf "median %+d ppm, min %+d, max %+d; TSC reads per run: %d\n", ppm[int((NR + 1) / 2)], ppm[1], ppm[NR], reads
  }'

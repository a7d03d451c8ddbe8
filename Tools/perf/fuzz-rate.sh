#!/usr/bin/env bash
# A fuzz target's executions per second, as Tools/fuzz/ci.sh runs it: the
# preset fuzz's binary, the options every run uses (Tools/fuzz/common.sh:
# FUZZ_OPTIONS, the target's own and a campaign's ASan options), a fresh
# corpus of its seeds, for
# SECONDS (default 20, ci.sh's time). REPEATS campaigns (default 3), one
# after the other and one target at a time; each gives executions over
# libFuzzer's own count of seconds; then min / median / max.
#
# Usage: Tools/perf/fuzz-rate.sh BUILD_DIR TARGET [SECONDS] [REPEATS]
# BUILD_DIR is the preset fuzz's build of this checkout (build/fuzz), with
# its seeds made (Tools/fuzz/seeds.sh); TARGET is boot, image, ...
# Timing figures: not a test, and nothing checks them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
  [ "${1:-}" = --help ] || [ "${1:-}" = -h ] && exit 0
  exit 2
fi
build="$1"
seconds="${3:-20}"
repeats="${4:-3}"
cd "$root"
source Tools/fuzz/common.sh
name="$(fuzz_target_name "$2")"
[ -d "$build" ] || { echo "fuzz-rate: $build is no directory: give the preset fuzz's build (build/fuzz; Tools/fuzz/build.sh)" >&2; exit 2; }
build="$(cd "$build" && pwd)"
. "$root/Tools/perf/build-of-checkout.sh"
require_build_of_checkout fuzz-rate "$build" "$root"
if ! grep -q '^QUORVEL_FUZZ:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "fuzz-rate: $build is not a fuzzing build (QUORVEL_FUZZ is off): build the preset fuzz (Tools/fuzz/build.sh)" >&2
  exit 2
fi
binary="$build/fuzz/fuzz-$name"
[ -x "$binary" ] || { echo "fuzz-rate: no fuzz-$name in $build/fuzz: build it (Tools/fuzz/build.sh)" >&2; exit 2; }
seeds="$build/seeds/fuzz-$name"
if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
  echo "fuzz-rate: no seeds in $seeds: make them first (Tools/fuzz/seeds.sh)" >&2
  exit 2
fi
case "$seconds$repeats" in *[!0-9]*) echo "fuzz-rate: SECONDS and REPEATS are numbers" >&2; exit 2 ;; esac
[ "$seconds" -gt 0 ] && [ "$repeats" -gt 0 ] || { echo "fuzz-rate: SECONDS and REPEATS must be positive" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mapfile -t target_options < <(fuzz_target_options "$name")
echo "fuzz-$name: $repeats campaigns of $seconds s from $(ls "$seeds" | wc -l) seeds"
: >"$work/rates"
for ((i = 1; i <= repeats; i++)); do
  rm -rf "$work/corpus" "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$seeds"/* "$work/corpus/"
  status=0
  ASAN_OPTIONS="$(fuzz_campaign_asan_options)" "$binary" "${FUZZ_OPTIONS[@]}" "${target_options[@]}" \
    -max_total_time="$seconds" \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)"
  took="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -1)"
  if [ "$status" -ne 0 ] || [ -z "$runs" ] || [ -z "$took" ] || [ "$took" -eq 0 ]; then
    echo "fuzz-rate: campaign $i of fuzz-$name ended with status $status and no rate (a finding?):" >&2
    grep -E '==[0-9]+==ERROR|ERROR: libFuzzer|^SUMMARY|runtime error|^fuzz-[a-z]*: ' "$work/log" | head -5 >&2 || true
    exit 1
  fi
  rate=$((runs / took))
  echo "$rate" >>"$work/rates"
  printf '%-3s executions %-8s seconds %-4s exec/s %s\n' "$i" "$runs" "$took" "$rate"
done
sort -n "$work/rates" | awk -v name="fuzz-$name exec/s" '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)
  printf "%s: min %d  median %d  max %d\n", name, v[1], m, v[NR] }'

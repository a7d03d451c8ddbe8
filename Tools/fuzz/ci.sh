#!/usr/bin/env bash
# The fuzzing check of Tools/test.sh: builds the targets, replays every kept
# regression input (fuzz/regressions/fuzz-<target>/), checks that boot inputs
# written as scenario files run the same, then runs every target
# for FUZZ_CI_SECONDS (default 20) from its seeds, all in parallel, in a fresh
# corpus each time. Fails when a regression input or a campaign crashes.
set -euo pipefail
cd "$(dirname "$0")/../.."
source Tools/fuzz/common.sh
seconds="${FUZZ_CI_SECONDS:-20}"
Tools/fuzz/build.sh
Tools/fuzz/seeds.sh

failed=0
echo "== fuzz: regressions"
for t in "${FUZZ_TARGETS[@]}"; do
  dir="fuzz/regressions/fuzz-$t"
  [ -d "$dir" ] || continue
  mapfile -t inputs < <(find "$dir" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || continue
  if "$FUZZ_BIN/fuzz-$t" "${FUZZ_OPTIONS[@]}" "${inputs[@]}" >"build/fuzz/regressions-$t.log" 2>&1; then
    echo "fuzz-$t: ${#inputs[@]} regression inputs pass"
  else
    echo "FAIL fuzz-$t: a regression input crashes again (build/fuzz/regressions-$t.log)"
    grep -E 'Running:|==[0-9]+==ERROR|ERROR: libFuzzer|^SUMMARY|runtime error' "build/fuzz/regressions-$t.log" | head -5
    failed=1
  fi
done

# Findings of fuzz-boot and fuzz-image are kept as scenario files: every
# seed written as one must run exactly as the input does.
echo "== fuzz: boot inputs as scenario files"
written=0
for input in "$FUZZ_SEEDS"/fuzz-boot/*; do
  if ! "$FUZZ_BIN/fuzz-seeds" scenario --check "$input"; then
    echo "FAIL fuzz-seeds scenario: $input does not run the same as a scenario file"
    failed=1
  fi
  written=$((written + 1))
done
echo "fuzz-seeds scenario: $written seeds checked"

echo "== fuzz: ${seconds} s per target"
ci="build/fuzz/ci"
rm -rf "$ci"
pids=()
for t in "${FUZZ_TARGETS[@]}"; do
  mkdir -p "$ci/corpus-$t" "$ci/artifacts-$t"
  cp "$FUZZ_SEEDS/fuzz-$t"/* "$ci/corpus-$t"/
  mapfile -t target_options < <(fuzz_target_options "$t")
  "$FUZZ_BIN/fuzz-$t" "${FUZZ_OPTIONS[@]}" "${target_options[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$ci/artifacts-$t/" "$ci/corpus-$t" >"$ci/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
for i in "${!FUZZ_TARGETS[@]}"; do
  t="${FUZZ_TARGETS[$i]}"
  if wait "${pids[$i]}"; then
    fuzz_summary "$t" "$ci/fuzz-$t.log"
  else
    echo "FAIL fuzz-$t: crash found (inputs in $ci/artifacts-$t/, log $ci/fuzz-$t.log)"
    fuzz_findings_as_scenarios "$t" "$ci/artifacts-$t"
    grep -E '==[0-9]+==ERROR|ERROR: libFuzzer|^SUMMARY|runtime error|^fuzz-[a-z]*: |Test unit written' "$ci/fuzz-$t.log" | head -5
    failed=1
  fi
done
exit "$failed"

#!/usr/bin/env bash
# The fuzzing check of Tools/test.sh: builds the targets, replays every kept
# regression input (fuzz/regressions/fuzz-<target>/), checks the seed tool on
# a faulting scenario and that boot inputs written as scenario files run the
# same, then runs every target for FUZZ_CI_SECONDS (default 20) from its
# seeds, FUZZ_CI_JOBS (default 6) at a time, in a fresh corpus each time.
# Fails when a regression input, the seed tool or a campaign crashes.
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

echo "== fuzz: the seed tool on a faulting scenario and a folder without maps/"
ci="build/fuzz/ci"
rm -rf "$ci"
mkdir -p "$ci/seed-examples"
cp examples/default.toml "$ci/seed-examples/"
sed 's/address = 0x7F01F000/address = 0x12345000/' examples/recovery-hob.toml >"$ci/seed-examples/faulting.toml"
if "$FUZZ_BIN/fuzz-seeds" seeds "$ci/seed-examples" "$ci/seed-out" >"$ci/seed-tool.log" 2>&1 &&
   grep -q "faulting.toml: its boot faulted" "$ci/seed-tool.log" && [ -n "$(ls "$ci/seed-out/fuzz-boot")" ]; then
  echo "fuzz-seeds: a faulting scenario is skipped for status codes, the others give their seeds"
else
  echo "FAIL fuzz-seeds on a faulting scenario (log $ci/seed-tool.log)"
  failed=1
fi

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

# At most FUZZ_CI_JOBS targets run at once (default 6), so that the check
# shares the machine.
jobs_at_once="${FUZZ_CI_JOBS:-6}"
echo "== fuzz: ${seconds} s per target, ${jobs_at_once} at a time"
for ((first = 0; first < ${#FUZZ_TARGETS[@]}; first += jobs_at_once)); do
  batch=("${FUZZ_TARGETS[@]:first:jobs_at_once}")
  pids=()
  for t in "${batch[@]}"; do
    mkdir -p "$ci/corpus-$t" "$ci/artifacts-$t"
    cp "$FUZZ_SEEDS/fuzz-$t"/* "$ci/corpus-$t"/
    mapfile -t target_options < <(fuzz_target_options "$t")
    ASAN_OPTIONS="$(fuzz_campaign_asan_options)" "$FUZZ_BIN/fuzz-$t" "${FUZZ_OPTIONS[@]}" "${target_options[@]}" \
      -max_total_time="$seconds" \
      -artifact_prefix="$ci/artifacts-$t/" "$ci/corpus-$t" >"$ci/fuzz-$t.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    t="${batch[$i]}"
    if wait "${pids[$i]}"; then
      fuzz_summary "$t" "$ci/fuzz-$t.log"
    else
      echo "FAIL fuzz-$t: crash found (inputs in $ci/artifacts-$t/, log $ci/fuzz-$t.log)"
      fuzz_findings_as_scenarios "$t" "$ci/artifacts-$t"
      grep -E '==[0-9]+==ERROR|ERROR: libFuzzer|^SUMMARY|runtime error|^fuzz-[a-z]*: |Test unit written' "$ci/fuzz-$t.log" | head -5
      failed=1
    fi
  done
done
exit "$failed"

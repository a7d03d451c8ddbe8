#!/usr/bin/env bash
# Runs a fuzzing campaign: Tools/fuzz/run.sh TARGET SECONDS [libFuzzer args]
#
# The corpus build/fuzz/corpus/fuzz-TARGET/ starts from the seeds and the
# kept regressions and grows from run to run; crashes go to
# build/fuzz/artifacts/fuzz-TARGET/. The log is build/fuzz/logs/fuzz-TARGET.log;
# the last line printed sums it up (executions, exec/s, cov, ft). Exits with
# libFuzzer's status: non-zero when it found a crash.
set -euo pipefail
cd "$(dirname "$0")/../.."
source Tools/fuzz/common.sh
if [ $# -lt 2 ]; then
  echo "usage: Tools/fuzz/run.sh TARGET SECONDS [libFuzzer args...]" >&2
  exit 2
fi
name=$(fuzz_target_name "$1")
seconds="$2"
shift 2
[ -x "$FUZZ_BIN/fuzz-$name" ] || { echo "build the fuzz targets first: Tools/fuzz/build.sh" >&2; exit 2; }
[ -d "$FUZZ_SEEDS/fuzz-$name" ] || Tools/fuzz/seeds.sh >/dev/null

corpus="build/fuzz/corpus/fuzz-$name"
artifacts="build/fuzz/artifacts/fuzz-$name"
log="build/fuzz/logs/fuzz-$name.log"
mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
cp -n "$FUZZ_SEEDS/fuzz-$name"/* "$corpus"/ 2>/dev/null || true
if [ -d "fuzz/regressions/fuzz-$name" ]; then cp -n "fuzz/regressions/fuzz-$name"/* "$corpus"/ 2>/dev/null || true; fi

mapfile -t target_options < <(fuzz_target_options "$name")
status=0
ASAN_OPTIONS="$(fuzz_campaign_asan_options)" "$FUZZ_BIN/fuzz-$name" "${FUZZ_OPTIONS[@]}" "${target_options[@]}" -max_total_time="$seconds" \
  -artifact_prefix="$artifacts/" "$@" "$corpus" >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+ +(INITED|DONE)|^stat::|^Done |==[0-9]+==ERROR|ERROR: libFuzzer|^SUMMARY|runtime error|^fuzz-[a-z]*: |Test unit written' \
  "$log" || true
fuzz_summary "$name" "$log"
fuzz_findings_as_scenarios "$name" "$artifacts"
exit "$status"

# Shared by the fuzzing scripts (sourced): the targets, where their files
# live, and the libFuzzer options every run uses.
# fuzz-image runs fuzz-boot's input on the shipped image: the same seeds and
# dictionary.
FUZZ_TARGETS=(boot flashmap hobwalk statuscode scenario image peimage hobdump flashmapdump toml)
FUZZ_BIN=build/fuzz/fuzz
FUZZ_SEEDS=build/fuzz/seeds

# "boot" or "fuzz-boot" -> "boot"; exits with 2 for a name that is no target.
fuzz_target_name() {
  local name="${1#fuzz-}"
  for t in "${FUZZ_TARGETS[@]}"; do
    [ "$t" = "$name" ] && { echo "$name"; return 0; }
  done
  echo "unknown fuzz target '$1' (one of: ${FUZZ_TARGETS[*]})" >&2
  exit 2
}

# One allocation of more than 512 MiB is a finding (a size taken from the
# input), as is an input that runs longer than 60 s.
FUZZ_OPTIONS=(-malloc_limit_mb=512 -rss_limit_mb=2560 -timeout=60 -print_final_stats=1)

# AddressSanitizer's options for a campaign (run.sh, ci.sh's campaigns,
# Tools/perf/fuzz-rate.sh), before any ASAN_OPTIONS of the caller's, which
# win. A 16 MiB quarantine holds what a hundred boots or more free (about
# 70 KB a default boot: a block freed by an earlier input is still caught
# when used), and its blocks come back while their pages are mapped and in
# the cache, where the 256 MiB default hands out fresh pages for thousands
# of inputs, each faulted in. Ten frames of each block's allocation and
# free name the platform's code that made and freed it, past the standard
# library's (a finding's own stack is always whole); taking and storing 30
# cost every one of an input's 450 or so allocations. Replaying a kept input (ci.sh's regressions, or the target
# run on the file) uses ASan's defaults: whole stacks everywhere.
FUZZ_CAMPAIGN_ASAN_OPTIONS="quarantine_size_mb=16:malloc_context_size=10"
fuzz_campaign_asan_options() {
  echo "$FUZZ_CAMPAIGN_ASAN_OPTIONS${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
}

# Options for one target: its dictionary; fuzz-boot and fuzz-image favour
# fast inputs (a boot whose ACPI timer does not move costs a hundred normal
# boots).
fuzz_target_options() {
  local name="$1"
  local dict="$name"
  [ "$name" = image ] && dict=boot
  echo "-dict=fuzz/dict/$dict.dict"
  if [ "$name" = boot ] || [ "$name" = image ]; then echo "-entropic_scale_per_exec_time=1"; fi
  return 0
}

# The summary of a libFuzzer log: executions, executions per second, and the
# coverage of the last status line.
fuzz_summary() {
  local name="$1" log="$2"
  local runs seconds cov ft
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  local rate="?"
  if [ -n "$runs" ] && [ -n "$seconds" ] && [ "$seconds" -gt 0 ]; then rate=$((runs / seconds)); fi
  printf '%-16s executions %-10s exec/s %-8s cov %-6s ft %-6s\n' "fuzz-$name" "${runs:-?}" "$rate" "${cov:-?}" "${ft:-?}"
}

# fuzz-boot's and fuzz-image's findings as scenario files: beside each crash,
# timeout or leak input in DIR, INPUT.toml, which `quorvel-emu run` (host
# build) and `quorvel-emu run --image` (the shipped image) replay.
fuzz_findings_as_scenarios() {
  local name="$1" dir="$2" input
  [ "$name" = boot ] || [ "$name" = image ] || return 0
  for input in "$dir"/crash-* "$dir"/timeout-* "$dir"/oom-* "$dir"/leak-*; do
    [ -f "$input" ] || continue
    case "$input" in *.toml) continue ;; esac
    if "$FUZZ_BIN/fuzz-seeds" scenario "$input" >"$input.toml"; then
      echo "scenario: $input.toml (replay: quorvel-emu run --image build/fuzz/firmware/QuorvelSmm.efi $input.toml)"
    fi
  done
}

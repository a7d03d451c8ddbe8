#!/usr/bin/env bash
# The shipped image's default boots per second in one process against the
# Unicorn-engine peer's (a C harness that runs the same QuorvelSmm.efi to the
# same outcome on a warm engine), taken in interleaved rounds on one core.
#
#   Tools/perf/peer-ratio.sh [options] BUILD_DIR
#
# BUILD_DIR is a build with quorvel-bench and the image (a RelWithDebInfo
# build: cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo, see
# docs/performance.md). The peer is built into BUILD_DIR/unicorn-peer when it
# is not there yet (its Makefile; it needs Debian's libunicorn-dev).
#
# Options:
#   --rounds N    interleaved rounds (default 7)
#   --cpu N       the core both are pinned to (default 5)
#   --boots N     boots of the peer per round (default 1000)
#   --min-time S  Google Benchmark's --benchmark_min_time per round (default 0.5)
#   --peer DIR    the peer's sources (default: shared/bench/unicorn-peer beside
#                 the checkout, or one level further up)
#
# Each round runs the peer (peer-c --variables default: the default
# scenario's answer to its variable) and then BM_DefaultBootImage; the
# peer's outcome is checked against the image's own report (status, the
# number of service calls, the virtual time, the published TSC frequency)
# before anything is timed. It prints each round and then min / median / max
# of the image's boots/s, the peer's and their per-round ratio.
set -euo pipefail

usage() { sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; }
fail() { echo "peer-ratio: $*" >&2; exit 2; }

root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=7 cpu=5 boots=1000 min_time=0.5 peer_dir=""
build=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --rounds) rounds=${2:?--rounds needs a number}; shift 2 ;;
    --cpu) cpu=${2:?--cpu needs a core number}; shift 2 ;;
    --boots) boots=${2:?--boots needs a number}; shift 2 ;;
    --min-time) min_time=${2:?--min-time needs seconds}; shift 2 ;;
    --peer) peer_dir=${2:?--peer needs a directory}; shift 2 ;;
    -*) fail "unknown option $1 (see --help)" ;;
    *) [ -z "$build" ] || fail "one build directory only (got $build and $1)"; build=$1; shift ;;
  esac
done
[ -n "$build" ] || { usage >&2; exit 2; }
for number in "$rounds" "$cpu" "$boots"; do
  [[ $number =~ ^[0-9]+$ ]] || fail "'$number' is not a whole number"
done
if [ "$rounds" -lt 1 ] || [ "$boots" -lt 1 ]; then fail "--rounds and --boots must be at least 1"; fi
[ -d "$build" ] || fail "$build is not a directory"
build=$(cd "$build" && pwd)
bench=$build/bench/quorvel-bench
image=$build/firmware/QuorvelSmm.efi
emu=$build/quorvel-emu
[ -x "$bench" ] || fail "$build has no bench/quorvel-bench (Google Benchmark, libbenchmark-dev, must be installed when the build is configured; build the target quorvel-bench)"
[ -f "$image" ] || fail "$build has no firmware/QuorvelSmm.efi (configure with QUORVEL_BUILD_IMAGE on, the default, and build it)"
[ -x "$emu" ] || fail "$build has no quorvel-emu (build the target quorvel-emu: it gives the image's outcome the peer must match)"
command -v taskset >/dev/null || fail "taskset (util-linux) is needed to pin both to one core"
taskset -c "$cpu" true 2>/dev/null || fail "cannot pin to core $cpu (this machine has $(nproc) cores)"

if [ -z "$peer_dir" ]; then
  for candidate in "$root/../shared/bench/unicorn-peer" "$root/../../shared/bench/unicorn-peer"; do
    if [ -f "$candidate/Makefile" ]; then peer_dir=$candidate; break; fi
  done
  [ -n "$peer_dir" ] || fail "no shared/bench/unicorn-peer beside the checkout; give its directory with --peer"
fi
if [ ! -f "$peer_dir/Makefile" ] || [ ! -f "$peer_dir/peer.c" ]; then fail "$peer_dir holds no peer (Makefile and peer.c)"; fi
peer=$build/unicorn-peer/peer-c
if [ ! -x "$peer" ] || [ "$peer_dir/peer.c" -nt "$peer" ]; then
  if ! make -s -C "$peer_dir" OUT="$build/unicorn-peer" >"$build/unicorn-peer.log" 2>&1; then
    cat "$build/unicorn-peer.log" >&2
    if grep -q "unicorn/unicorn.h" "$build/unicorn-peer.log"; then
      fail "the peer needs the Unicorn engine's headers and library: apt-get install libunicorn-dev"
    fi
    fail "the peer did not build (make -C $peer_dir OUT=$build/unicorn-peer)"
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The outcome both must reach, from the image's own report.
"$emu" run --json --image "$image" >"$work/report.json" || fail "the image's default boot did not succeed ($emu run --image $image)"
read -r want_calls want_ticks want_tsc < <(python3 - "$work/report.json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
tsc = next((int(entry["value"], 16) for entry in report["configuration_table"]
            if entry.get("name") == "gTscFrequencyGuid" and "value" in entry), 0)
print(len(report["calls"]), report["clock"]["now"], tsc)
PY
)
check_peer() {
  python3 - "$1" "$want_calls" "$want_ticks" "$want_tsc" <<'PY'
import re, sys
# One line: "boots N seconds S boots/s R status … published A B C D calls …".
words = open(sys.argv[1]).read().split()
fields = {}
for key in ("boots/s", "status", "calls", "virtual_ticks", "unexpected", "tsc_hz"):
    if key in words and words.index(key) + 1 < len(words):
        fields[key] = words[words.index(key) + 1]
want = {"calls": sys.argv[2], "virtual_ticks": sys.argv[3], "tsc_hz": sys.argv[4]}
problems = [f"{key} {fields.get(key)} (the image: {value})" for key, value in want.items() if fields.get(key) != value]
if fields.get("status") not in ("0", "0x0"):
    problems.append(f"status {fields.get('status')}")
if fields.get("unexpected") != "0":
    problems.append(f"{fields.get('unexpected')} unexpected service calls")
if "boots/s" not in fields:
    problems.append("no boots/s in its output")
if problems:
    print("the peer's boot is not the image's: " + ", ".join(problems), file=sys.stderr)
    sys.exit(1)
print(fields["boots/s"])
PY
}

image_rate() {
  python3 - "$1" <<'PY'
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") != "aggregate"]
if not runs or "error_occurred" in runs[0] or "items_per_second" not in runs[0]:
    message = runs[0].get("error_message", "no result") if runs else "no result"
    print(f"BM_DefaultBootImage gave no figure: {message}", file=sys.stderr)
    sys.exit(1)
print(runs[0]["items_per_second"])
PY
}

echo "peer-ratio: $rounds rounds on core $cpu; image $image; peer $peer ($boots boots a round, warm engine)"
: >"$work/rounds"
for round in $(seq "$rounds"); do
  taskset -c "$cpu" "$peer" --image "$image" --variables default --boots "$boots" >"$work/peer.out" ||
    fail "the peer failed in round $round: $(cat "$work/peer.out")"
  peer_rate=$(check_peer "$work/peer.out") || fail "round $round: see above"
  taskset -c "$cpu" "$bench" --benchmark_filter='^BM_DefaultBootImage$' --benchmark_min_time="$min_time" \
    --benchmark_format=json >"$work/bench.json" 2>"$work/bench.err" ||
    fail "quorvel-bench failed in round $round: $(cat "$work/bench.err")"
  rate=$(image_rate "$work/bench.json") || fail "round $round: see above"
  echo "$rate $peer_rate" >>"$work/rounds"
  printf 'round %d: image %.0f boots/s, peer %.0f boots/s, ratio %.2f\n' "$round" "$rate" "$peer_rate" \
    "$(python3 -c "print($rate / $peer_rate)")"
done

python3 - "$work/rounds" <<'PY'
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
image = [r[0] for r in rows]
peer = [r[1] for r in rows]
ratio = [r[0] / r[1] for r in rows]
print(f"{'':34s}{'min':>10s}{'median':>10s}{'max':>10s}")
for name, values, fmt in (("image, BM_DefaultBootImage boots/s", image, "{:10,.0f}"),
                          ("Unicorn peer, warm engine, boots/s", peer, "{:10,.0f}"),
                          ("ratio image / peer, per round", ratio, "{:10.2f}")):
    print(f"{name:34s}" + "".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values))))
PY

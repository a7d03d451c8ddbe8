#!/usr/bin/env bash
# What a quorvel-emu process costs from exec to exit, against /bin/true: in
# interleaved rounds, N processes each of
#   /bin/true
#   quorvel-emu --version                  (start-up and exit, nothing else)
#   quorvel-emu run -q                     (host build, embedded default scenario)
#   quorvel-emu run -q --image IMAGE       (the shipped image, same scenario)
# started one after another from this shell; prints the min, median and max
# per-process wall time of each over the rounds, and each one's ratio to
# /bin/true (the median of the per-round ratios, with their min and max).
# Interleaving spreads the machine's other load over all four alike. With a
# second build folder (the tree before a change, built the same way), its
# three quorvel-emu commands run in the same rounds too, so that before and
# after see the same load.
#
# Usage: Tools/perf/process-startup.sh [-n N] [-r ROUNDS] BUILD_DIR [BEFORE_DIR]
#   BUILD_DIR   a build with quorvel-emu, its host module object and the
#               firmware image (a RelWithDebInfo build: build/bench, see
#               docs/performance.md)
#   BEFORE_DIR  another such build, measured in the same rounds
#   -n N        processes per command per round (default 20)
#   -r ROUNDS   rounds (default 15)
set -euo pipefail

usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; }
per_round=20
rounds=15
while [ $# -gt 0 ]; do
  case "$1" in
    -n) per_round="${2:?-n needs a number}"; shift ;;
    -r) rounds="${2:?-r needs a number}"; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "process-startup: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  usage >&2
  exit 2
fi
case "$per_round$rounds" in
  *[!0-9]*) echo "process-startup: -n and -r take whole numbers" >&2; exit 2 ;;
esac
if [ "$per_round" -lt 1 ] || [ "$rounds" -lt 1 ]; then
  echo "process-startup: -n and -r must be at least 1" >&2
  exit 2
fi

check_build() {
  local build="$1"
  if [ ! -x "$build/quorvel-emu" ]; then
    echo "process-startup: $build has no quorvel-emu (build it: cmake --build $build --target quorvel-emu)" >&2
    exit 2
  fi
  if [ ! -f "$build/firmware/QuorvelSmm.efi" ]; then
    echo "process-startup: $build was built without the firmware image ($build/firmware/QuorvelSmm.efi is" \
         "missing; configure with -DQUORVEL_BUILD_IMAGE=ON and build)" >&2
    exit 2
  fi
  if grep -q "^CMAKE_BUILD_TYPE:STRING=" "$build/CMakeCache.txt" 2>/dev/null &&
     ! grep -q "^CMAKE_BUILD_TYPE:STRING=RelWithDebInfo$" "$build/CMakeCache.txt"; then
    echo "process-startup: note: $build is a $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")" \
         "build; the figures in docs/performance.md are of a RelWithDebInfo one" >&2
  fi
}
builds=("$@")
for build in "${builds[@]}"; do check_build "$build"; done
if [ -z "${EPOCHREALTIME:-}" ]; then
  echo "process-startup: needs bash 5 (EPOCHREALTIME)" >&2
  exit 2
fi

names=("/bin/true")
commands=("/bin/true")
for build in "${builds[@]}"; do
  label="quorvel-emu"
  [ ${#builds[@]} -gt 1 ] && label="$build: quorvel-emu"
  tool="$build/quorvel-emu"
  names+=("$label --version" "$label run -q" "$label run -q --image")
  commands+=("'$tool' --version" "'$tool' run -q" "'$tool' run -q --image '$build/firmware/QuorvelSmm.efi'")
done

# Each command must do its work before it is timed: a run that fails (no
# host module object, an image that cannot run here) would time an error.
for index in "${!commands[@]}"; do
  if ! out="$(eval "${commands[$index]}" 2>&1)"; then
    echo "process-startup: '${names[$index]}' failed:" >&2
    printf '%s\n' "$out" | head -5 >&2
    exit 1
  fi
  case "${names[$index]}" in
    *"run -q"*)
      if ! grep -q "^result       EFI_SUCCESS" <<<"$out"; then
        echo "process-startup: '${names[$index]}' did not boot the default scenario to EFI_SUCCESS" >&2
        exit 1
      fi ;;
  esac
done

# Microseconds since the epoch, without starting a process.
now_us() {
  local t="${EPOCHREALTIME/./}"
  echo "$((10#$t))"
}

# One round: N processes of one command, in microseconds per process.
time_command() {
  local command="$1" start end i
  start="$(now_us)"
  for ((i = 0; i < per_round; i++)); do
    eval "$command" >/dev/null 2>&1
  done
  end="$(now_us)"
  echo $(((end - start) / per_round))
}

declare -A samples
for ((round = 0; round < rounds; round++)); do
  for index in "${!commands[@]}"; do
    samples[$index]+="$(time_command "${commands[$index]}") "
  done
done

series=()
for index in "${!commands[@]}"; do series+=("${samples[$index]}"); done
python3 - "$per_round" "$rounds" "${names[@]}" -- "${series[@]}" <<'EOF'
import statistics
import sys

args = sys.argv[1:]
per_round, rounds = int(args[0]), int(args[1])
split = args.index("--")
names = args[2:split]
series = [[int(v) for v in s.split()] for s in args[split + 1:]]
if any(len(s) != rounds or min(s) <= 0 for s in series):
    sys.exit("process-startup: a round gave no time; nothing to report")
print(f"{rounds} interleaved rounds of {per_round} processes each; wall time per process")
width = max(28, max(len(name) for name in names))
print(f"{'command':{width}} {'min':>9} {'median':>9} {'max':>9}   {'÷ /bin/true (median, min..max of rounds)'}")
base = series[0]
for name, values in zip(names, series):
    ratios = [v / b for v, b in zip(values, base)]
    line = (f"{name:{width}} {min(values) / 1000:8.2f}ms {statistics.median(values) / 1000:8.2f}ms "
            f"{max(values) / 1000:8.2f}ms")
    if name != names[0]:
        line += f"   {statistics.median(ratios):5.2f} ({min(ratios):.2f}..{max(ratios):.2f})"
    print(line)
EOF

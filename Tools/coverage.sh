#!/usr/bin/env bash
# Builds the coverage configuration (preset `coverage`, build/coverage), runs
# the whole test suite and prints line and branch coverage of the module code:
# each source file under Universal/ and Library/, then the totals.
#
#   Tools/coverage.sh               build, test, report
#   Tools/coverage.sh --uncovered   the same, then every line never run and
#                                   every branch never taken (file:line, branch)
#   Tools/coverage.sh --report-only report on the counts of the last run
#   Tools/coverage.sh --lcov FILE   also write the counts as an lcov
#                                   tracefile (for genhtml; with any of the
#                                   above)
#
# JOBS sets the build and test parallelism (default: the number of CPUs).
# Exits non-zero when a test fails (the report is still printed) or when
# there are no counts to report.
set -euo pipefail

uncovered=()
lcov=()
run=1
while [ $# -gt 0 ]; do
  case "$1" in
    --uncovered) uncovered=(--uncovered) ;;
    --report-only) run=0 ;;
    --lcov)
      [ $# -ge 2 ] || { echo "coverage.sh: --lcov needs a FILE" >&2; exit 2; }
      lcov=(--lcov "$(realpath -m "$2")")
      shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "coverage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
cd "$(dirname "$0")/.."

build=build/coverage
objects="$build/CMakeFiles/quorvel_module.dir"
jobs="${JOBS:-$(nproc)}"
tests_status=0

if [ "$run" -eq 1 ]; then
  Tools/install-deps.sh
  cmake --preset coverage >/dev/null
  cmake --build --preset coverage -j "$jobs"
  # Counts of an earlier run would add to this one.
  find "$build" -name '*.gcda' -delete
  ctest --preset coverage -j "$jobs" || tests_status=$?
fi

if ! find "$objects" -name '*.gcda' | grep -q .; then
  echo "coverage.sh: no counts under $objects (run without --report-only first)" >&2
  exit 1
fi

# gcov reads each module object's notes and counts and writes one JSON
# document per object; the report keeps only the module's own files.
json="$build/coverage.jsonl"
find "$objects" -name '*.gcda' -print0 | sort -z |
  xargs -0 gcov --json-format --branch-probabilities --stdout >"$json" 2>"$build/gcov.log"
python3 Tools/coverage-report.py --prefix Universal/ --prefix Library/ --root "$PWD" "${uncovered[@]}" "${lcov[@]}" "$json"

if [ "$tests_status" -ne 0 ]; then
  echo "coverage.sh: some tests failed (ctest exit $tests_status); the figures cover the tests that ran" >&2
  exit "$tests_status"
fi

#!/usr/bin/env bash
# Runs the README's Quick start as written, top to bottom, in a scratch
# folder that sees the checkout's examples and this build as build/host.
# A line fails when it exits with 2 (bad input) or more; 1 is the module's
# own error result, which some examples show on purpose.
#
# Usage: tests/tool/readme-quick-start.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="${1:?usage: readme-quick-start.sh SOURCE_DIR BUILD_DIR}"
build_dir="${2:?usage: readme-quick-start.sh SOURCE_DIR BUILD_DIR}"
[ -f "$source_dir/README.md" ] || { echo "readme-quick-start: no README.md in $source_dir" >&2; exit 2; }
[ -x "$build_dir/quorvel-emu" ] || { echo "readme-quick-start: no quorvel-emu in $build_dir" >&2; exit 2; }
scratch="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-quick-start-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build"
ln -s "$(cd "$build_dir" && pwd)" "$scratch/build/host"
ln -s "$(cd "$source_dir" && pwd)/examples" "$scratch/examples"

# The first sh block after the Quick start heading.
mapfile -t lines < <(awk '/^## Quick start/ { in_section = 1 }
  in_section && /^```sh/ { in_block = 1; next }
  in_block && /^```/ { exit }
  in_block && NF { print }' "$source_dir/README.md")
[ ${#lines[@]} -gt 0 ] || { echo "readme-quick-start: no sh block under '## Quick start'" >&2; exit 1; }
failed=0
cd "$scratch"
for line in "${lines[@]}"; do
  code=0
  bash -c "$line" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
  if [ $code -eq 2 ] && grep -q "this is the sanitizer build" "$scratch/err"; then
    # The sanitizer build refuses images and flash in its shadow memory, and
    # says so; the plain build runs these lines.
    echo "skip (sanitizer build): $line"
  elif [ $code -ge 2 ]; then
    echo "FAIL (exit $code): $line"
    head -3 "$scratch/err"
    failed=1
  else
    echo "ok (exit $code): $line"
  fi
done
exit $failed

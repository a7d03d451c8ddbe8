#!/usr/bin/env bash
# Turns examples/*.toml (and examples/maps/*.toml) into seed inputs for every
# fuzz target, one directory per target in build/fuzz/seeds/fuzz-<target>/
# (fuzz-peimage: a minimal image, and the shipped one when it is built).
# With --dicts it writes the dictionaries fuzz/dict/*.dict instead (they are
# kept in the tree; run it after adding GUIDs, names or scenario keys).
# Needs the preset fuzz built (Tools/fuzz/build.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
source Tools/fuzz/common.sh
if [ "${1:-}" = "--dicts" ]; then
  "$FUZZ_BIN/fuzz-seeds" dicts examples fuzz/dict
  echo "dictionaries written to fuzz/dict/"
  exit 0
fi
rm -rf "$FUZZ_SEEDS"
# The board-replay examples map the example board's flash image.
python3 examples/board/make-board.py
# The shipped image seeds fuzz-peimage when a build made it (Tools/test.sh
# builds the host preset first); a minimal image is always there.
mapfile -t images < <(find build/host/firmware build/host-sanitize/firmware -maxdepth 1 -name 'QuorvelSmm.efi' 2>/dev/null | head -1)
"$FUZZ_BIN/fuzz-seeds" seeds examples "$FUZZ_SEEDS" "${images[@]}"
# fuzz-image takes fuzz-boot's input.
cp -r "$FUZZ_SEEDS/fuzz-boot" "$FUZZ_SEEDS/fuzz-image"
# fuzz-toml reads the scenario texts as TOML.
cp -r "$FUZZ_SEEDS/fuzz-scenario" "$FUZZ_SEEDS/fuzz-toml"
for t in "${FUZZ_TARGETS[@]}"; do
  echo "fuzz-$t: $(find "$FUZZ_SEEDS/fuzz-$t" -type f | wc -l) seeds in $FUZZ_SEEDS/fuzz-$t"
done

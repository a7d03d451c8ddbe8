#!/usr/bin/env bash
# Builds the host platform and runs quorvel-emu on its embedded default
# scenario. Extra arguments go to `quorvel-emu run`, e.g. --json.
set -euo pipefail
cd "$(dirname "$0")/.."
Tools/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target quorvel-emu >/dev/null
exec build/host/quorvel-emu run "$@"

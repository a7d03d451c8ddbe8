#!/usr/bin/env bash
# Configures and builds the preset fuzz: the libFuzzer targets (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build/fuzz/fuzz/.
# JOBS sets the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/../.."
Tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}"

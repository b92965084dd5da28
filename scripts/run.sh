#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${TESSERA_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target tessera
exec "$build/tessera-lib/tessera" "$@"

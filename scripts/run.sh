#!/usr/bin/env bash
# Installs the build dependencies, builds the server (Release) and runs it on the example
# configuration and mods from the repository root. The world is kept in ./world.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR="${VOSSIK_RUN_BUILD_DIR:-build-rel}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
# One compile per 2 GiB of available memory, at most one per core.
JOBS="$(bash scripts/jobs.sh 2)"
echo "run.sh: $JOBS build jobs ($(nproc) cores, $(awk '/^MemAvailable:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo) GiB available)"
cmake --build "$BUILD_DIR" -j "$JOBS" --target server
# exec, so that SIGINT, SIGTERM and SIGHUP sent to this script reach the server itself.
exec "$BUILD_DIR/src/server/server" --config examples/server.toml

#!/usr/bin/env bash
# Installs the build dependencies, builds every test in the sanitizer build and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR="${VOSSIK_TEST_BUILD_DIR:-build-test}"
JOBS="$(nproc)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DVOSSIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600

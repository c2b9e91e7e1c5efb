#!/usr/bin/env bash
# Installs the build dependencies, builds every test in the sanitizer build and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
BUILD_DIR="${VOSSIK_TEST_BUILD_DIR:-build-test}"
# One compile per 2 GiB of available memory (the largest sanitizer compiles peak near
# 2 GB), and one test process per GiB (a sanitizer test process stays under that).
JOBS="$(bash scripts/jobs.sh 2)"
echo "test.sh: $JOBS build jobs ($(nproc) cores, $(awk '/^MemAvailable:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo) GiB available)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DVOSSIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j "$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Up to three test processes per two cores: the end-to-end ones spend much of their time
# waiting on the servers they start, but a server under a sanitizer keeps its pace only with
# some CPU to spare (at two per core, ticks and frames fell below their floors now and then).
TEST_JOBS="$(bash scripts/jobs.sh 1 2)"
TEST_JOBS=$(( TEST_JOBS * 3 / 4 > 0 ? TEST_JOBS * 3 / 4 : 1 ))
echo "test.sh: $TEST_JOBS tests at once"
ctest --test-dir "$BUILD_DIR" -j "$TEST_JOBS" --output-on-failure --timeout 600

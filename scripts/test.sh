#!/usr/bin/env bash
# Installs the build dependencies, builds every test in the sanitizer build and runs them.
#
#   bash scripts/test.sh [--load N]
#
# --load N runs the tests as a busier machine would: N processes that keep taking fresh memory
# (scripts/load/memory_load.cpp) start before the tests and end with them, however they end.
set -euo pipefail
cd "$(dirname "$0")/.."

LOADERS=0
while [ $# -gt 0 ]; do
  case "$1" in
    --load) LOADERS="${2:?--load takes a number of loading processes}"; shift 2 ;;
    --load=*) LOADERS="${1#--load=}"; shift ;;
    *) echo "test.sh: unknown argument $1 (usage: test.sh [--load N])" >&2; exit 2 ;;
  esac
done
case "$LOADERS" in
  ''|*[!0-9]*) echo "test.sh: --load takes a whole number, not '$LOADERS'" >&2; exit 2 ;;
esac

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
if [ "$LOADERS" -gt 0 ]; then
  LOAD_BIN="$BUILD_DIR/memory_load"
  c++ -O2 -o "$LOAD_BIN" scripts/load/memory_load.cpp
  LOAD_PIDS=()
  end_load() {
    if [ ${#LOAD_PIDS[@]} -gt 0 ]; then
      kill "${LOAD_PIDS[@]}" 2>/dev/null || true
      wait "${LOAD_PIDS[@]}" 2>/dev/null || true
    fi
    LOAD_PIDS=()
  }
  trap end_load EXIT
  trap 'end_load; exit 130' INT
  trap 'end_load; exit 143' TERM
  for _ in $(seq "$LOADERS"); do
    # The script's pid: a loader whose parent is another by the time it looks does not start.
    "$LOAD_BIN" "$$" &
    LOAD_PIDS+=("$!")
  done
  echo "test.sh: $LOADERS loading processes beside the tests"
fi
ctest --test-dir "$BUILD_DIR" -j "$TEST_JOBS" --output-on-failure --timeout 600

#!/usr/bin/env bash
# Builds the server's tests and the end-to-end tests with ThreadSanitizer and runs them,
# every process (the servers the end-to-end tests start included) writing its reports
# under the build folder. Slow, and not part of CI: run it by hand after changing locks or
# threads. Arguments go to both test executables (e.g. --gtest_filter=...).
#
#   bash scripts/tsan.sh [gtest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${VOSSIK_TSAN_BUILD_DIR:-build-tsan}"
JOBS="$(bash scripts/jobs.sh 2)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DVOSSIK_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DVOSSIK_BENCH=OFF
cmake --build "$BUILD_DIR" -j "$JOBS" --target vossik_server_tests vossik_e2e_tests server

REPORTS="$(cd "$BUILD_DIR" && pwd)/tsan-reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Each process writes its reports to tsan.<pid>; a deadlock report shows both stacks.
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1 history_size=4 log_path=$REPORTS/tsan}"
# ThreadSanitizer's shadow memory needs a fixed layout, which address randomisation breaks
# on some kernels.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

# Each executable runs in shards side by side, one per 2 GiB of available memory (an
# instrumented server takes several times its usual memory).
SHARDS="$(bash scripts/jobs.sh 2)"
status=0
for tests in src/server/vossik_server_tests tests/vossik_e2e_tests; do
  pids=()
  for ((i = 0; i < SHARDS; i++)); do
    GTEST_TOTAL_SHARDS="$SHARDS" GTEST_SHARD_INDEX="$i" \
      "${run[@]}" "$BUILD_DIR/$tests" --gtest_brief=1 "$@" >"$REPORTS/$(basename "$tests").$i.log" 2>&1 &
    pids+=("$!")
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
  grep -h "^\[  FAILED  \]" "$REPORTS/$(basename "$tests")".*.log || true
done

found="$(grep -l "WARNING: ThreadSanitizer" "$REPORTS"/tsan.* 2>/dev/null || true)"
if [ -n "$found" ]; then
  echo "tsan.sh: reports in $(echo "$found" | wc -l) processes:"
  grep -h "^WARNING: ThreadSanitizer\|^SUMMARY: ThreadSanitizer" "$REPORTS"/tsan.* | sort | uniq -c | sort -rn
  exit 1
fi
echo "tsan.sh: no reports"
exit "$status"

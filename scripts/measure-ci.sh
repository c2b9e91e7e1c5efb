#!/usr/bin/env bash
# Times what CI does on a small machine: clones a commit of this repository into a fresh
# folder and runs `.ci/run` there pinned to the given cores, then prints the build, test
# and total times (the build ends where ctest starts).
#
#   bash scripts/measure-ci.sh [--cold] [--cores 0,1] [--rev HEAD] [--dir /tmp/vossik-ci]
#
# --cold runs with CCACHE_DISABLE=1; without it ccache is used as the build sets it up,
# so a second run in another folder shows what a warm cache saves (warm the cache first by
# building the same commit anywhere, for example with a run of this script in another
# folder). Only the build's own ccache settings count: any CCACHE_BASEDIR, CCACHE_NOHASHDIR
# or CCACHE_SLOPPINESS in the caller's environment is dropped, as CI has none. The full log
# is kept beside the clone as ci.log, and with ccache on, its hits and misses in ccache.log.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cores="0,1"
rev="HEAD"
dir=""
cold=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cold) cold=1 ;;
    --cores) cores="$2"; shift ;;
    --rev) rev="$2"; shift ;;
    --dir) dir="$2"; shift ;;
    *) echo "measure-ci: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
commit="$(git -C "$repo" rev-parse "$rev")"
dir="${dir:-$(mktemp -d /tmp/vossik-ci.XXXXXX)}"
rm -rf "$dir/src"
git clone --quiet --no-local "$repo" "$dir/src"
git -C "$dir/src" checkout --quiet "$commit"
unset CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_STATSLOG
if [ "$cold" -eq 1 ]; then
  export CCACHE_DISABLE=1
else
  export CCACHE_STATSLOG="$dir/ccache.log"
  rm -f "$CCACHE_STATSLOG"
fi
log="$dir/ci.log"
start=$(date +%s)
set +e
(cd "$dir/src" && taskset -c "$cores" bash .ci/run) 2>&1 | while IFS= read -r line; do
  printf '%d %s\n' "$(( $(date +%s) - start ))" "$line"
done > "$log"
rc=${PIPESTATUS[0]}
set -e
end=$(date +%s)
tests_at=$(grep -m1 -E '^[0-9]+ (Test project|Internal ctest changing into directory)' "$log" | cut -d' ' -f1 || true)
tests_at="${tests_at:-$(( end - start ))}"
echo "commit: $commit"
echo "cores: $cores ($( [ "$cold" -eq 1 ] && echo cold, ccache disabled || echo ccache on))"
echo "build (install, configure, compile): $tests_at s"
echo "tests: $(( end - start - tests_at )) s"
echo "total: $(( end - start )) s"
if [ "$cold" -eq 0 ] && [ -f "$dir/ccache.log" ]; then
  hits="$(grep -c '^direct_cache_hit' "$dir/ccache.log" || true)"
  pre="$(grep -c '^preprocessed_cache_hit' "$dir/ccache.log" || true)"
  miss="$(grep -c '^cache_miss' "$dir/ccache.log" || true)"
  echo "ccache: $hits direct hits, $pre preprocessed hits, $miss misses"
fi
echo "exit status: $rc (log: $log)"
exit "$rc"

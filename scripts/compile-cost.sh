#!/usr/bin/env bash
# Measures what each compile of a configured build folder costs: runs every compile
# command (without ccache, writing its object to a scratch folder) under /usr/bin/time and
# prints wall seconds, CPU seconds and peak memory per file, the largest memory first.
# Run it after a build, so that the precompiled headers exist.
#
#   bash scripts/compile-cost.sh [--jobs N] [--match REGEX] [BUILD_DIR]
#
# --match keeps the objects whose path matches REGEX (for example 'proto/|session');
# BUILD_DIR is build-test by default.
set -euo pipefail
jobs=1
match='.'
build="build-test"
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift ;;
    --match) match="$2"; shift ;;
    *) build="$1" ;;
  esac
  shift
done
build="$(cd "$build" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# One compile command a line, without the launcher in front of the compiler and without
# the dependency file, its object redirected to the scratch folder.
ninja -C "$build" -t commands | grep -E ' -c [^ ]+$' | grep -v -e 'syntax-only' -e '\.gch ' \
  | grep -E -- "-o [^ ]*(${match})[^ ]* " \
  | sed -E 's#^.* (/[^ ]*/ccache) #/usr/bin/env #; s# -MD -MT [^ ]+ -MF [^ ]+##' > "$scratch/commands"
measure() {
  local cmd="$1" obj
  obj="$(sed -E 's#.* -o ([^ ]+) .*#\1#' <<<"$cmd")"
  cmd="$(sed -E "s# -o [^ ]+ # -o $scratch/\$\$.o #" <<<"$cmd")"
  /usr/bin/time -f "%e %U %M $obj" -o "$scratch/$$.time" bash -c "$cmd" >/dev/null 2>&1 || echo "failed: $obj" >&2
  awk '{ printf "%8.1f s %8.1f cpu-s %8.0f MB  %s\n", $1, $2, $3 / 1024, $4 }' "$scratch/$$.time"
}
export -f measure
export scratch
tr '\n' '\0' < "$scratch/commands" | (cd "$build" && xargs -0 -P "$jobs" -I{} bash -c 'measure "$1"' _ {}) \
  | sort -k5 -n -r

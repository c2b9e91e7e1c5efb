#!/bin/sh
# Compiler launcher of the sanitizer build's check of the benchmarks: runs the compile
# command it is given with -fsyntax-only, then leaves an empty file where the command's -o
# points, so that the build tool counts the step as done until a source changes.
set -e
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only
: >"$out"

#!/usr/bin/env bash
# Compiler launcher for objects that only prove their sources compile (the benchmarks in
# the sanitizer build): runs the compile with -fsyntax-only, which parses and instantiates
# everything but generates no code, then leaves an empty object where the build expects
# one, so that the step reruns only when its source or a header it includes changes.
set -euo pipefail
out=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "-o" ]; then out="${args[i + 1]}"; fi
done
"$@" -fsyntax-only
if [ -n "$out" ]; then : > "$out"; fi

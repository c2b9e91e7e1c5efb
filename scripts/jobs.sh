#!/usr/bin/env bash
# Prints how many jobs to run at once: one per GIB gibibytes of available memory
# (MemAvailable), at least one, at most the cores this process may use.
#
#   bash scripts/jobs.sh GIB
set -euo pipefail
per_job_kib=$(( ${1:?usage: jobs.sh GIB} * 1024 * 1024 ))
cores="$(nproc)"
avail_kib="$(awk '/^MemAvailable:/ { print $2; exit }' /proc/meminfo 2>/dev/null || true)"
if [ -z "$avail_kib" ]; then
  echo "$cores"
  exit 0
fi
jobs=$(( avail_kib / per_job_kib ))
if [ "$jobs" -lt 1 ]; then jobs=1; fi
if [ "$jobs" -gt "$cores" ]; then jobs="$cores"; fi
echo "$jobs"

#!/usr/bin/env bash
# Prints how many jobs to run at once: one per GIB gibibytes of available memory
# (MemAvailable), at least one, at most PER_CORE (1 unless given) per core this process
# may use.
#
#   bash scripts/jobs.sh GIB [PER_CORE]
set -euo pipefail
per_job_kib=$(( ${1:?usage: jobs.sh GIB} * 1024 * 1024 ))
most=$(( $(nproc) * ${2:-1} ))
avail_kib="$(awk '/^MemAvailable:/ { print $2; exit }' /proc/meminfo 2>/dev/null || true)"
if [ -z "$avail_kib" ]; then
  echo "$most"
  exit 0
fi
jobs=$(( avail_kib / per_job_kib ))
if [ "$jobs" -lt 1 ]; then jobs=1; fi
if [ "$jobs" -gt "$most" ]; then jobs="$most"; fi
echo "$jobs"

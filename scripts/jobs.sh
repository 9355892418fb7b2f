#!/usr/bin/env bash
# Prints how many compile jobs this machine can run at once: one per core,
# but no more than the memory available allows (MemAvailable in
# /proc/meminfo, about 1.5 GiB per job, which a sanitized or optimised
# compile of the emulator or the tests can take), and at least one.
# KORVEL_JOBS, when set, is used as it is.
set -euo pipefail

if [[ -n ${KORVEL_JOBS:-} ]]; then
  echo "$KORVEL_JOBS"
  exit 0
fi
cores=$(nproc)
per_job_kib=$((3 * 1024 * 1024 / 2))
available_kib=$(awk '/^MemAvailable:/ { print $2; exit }' /proc/meminfo 2>/dev/null || true)
jobs=$cores
if [[ -n $available_kib ]]; then
  by_memory=$((available_kib / per_job_kib))
  ((by_memory < jobs)) && jobs=$by_memory
fi
((jobs >= 1)) || jobs=1
echo "$jobs"

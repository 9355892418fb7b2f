#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds objdump, dlltool, as and ld
# for the Windows CE ARM target (scripts/wince-binutils.sh, once) for the tests
# that read the built images and for Korvel.lib, builds everything and runs
# the tests: as many compile jobs as the cores and the memory allow
# (scripts/jobs.sh), the tests on all cores.
# Arguments go to ctest (a later -j wins).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(bash scripts/jobs.sh)
bash scripts/setup.sh
bash scripts/wince-binutils.sh "$jobs"
cmake --preset default
cmake --build --preset default --parallel "$jobs"
ctest --preset default -j"$(nproc)" "$@"

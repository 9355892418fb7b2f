#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds everything and runs the
# tests, both on all cores. Arguments go to ctest (a later -j wins).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default --parallel "$jobs"
ctest --preset default -j"$jobs" "$@"

#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds everything and runs the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default
ctest --preset default "$@"

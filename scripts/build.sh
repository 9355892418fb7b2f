#!/usr/bin/env bash
# Sets up a machine (installs the packages) and builds everything into build/default.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default

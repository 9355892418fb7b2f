#!/usr/bin/env bash
# Sets up a machine (installs the packages) and builds everything into
# build/default, as many compile jobs at once as the cores and the memory
# allow (scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default --parallel "$(bash scripts/jobs.sh)"

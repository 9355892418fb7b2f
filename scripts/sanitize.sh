#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds the host library, the
# simulated phone and every host test with AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer into build/sanitize, and runs the whole suite.
# Any sanitizer report stops the test that made it and fails the run.
# The preset turns off -Wmaybe-uninitialized: under the sanitizers GCC 12
# reports it falsely inside libstdc++ (the default build keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize "$@"

#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds the host library, the
# simulated phone and every host test with AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer into build/sanitize, and runs the whole suite.
# Any sanitizer report stops the test that made it and fails the run. The
# tests that read the built images with objdump for the Windows CE ARM
# target use the one scripts/wince-binutils.sh builds (not sanitized).
# Compile jobs as the cores and the memory allow (scripts/jobs.sh).
# The preset turns off -Wmaybe-uninitialized: under the sanitizers GCC 12
# reports it falsely inside libstdc++ (the default build keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(bash scripts/jobs.sh)
bash scripts/wince-binutils.sh "$jobs"
cmake --preset sanitize
cmake --build --preset sanitize --parallel "$jobs"
ctest --preset sanitize "$@"

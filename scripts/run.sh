#!/usr/bin/env bash
# The main job on a fresh machine: installs the packages, builds everything
# (the host library, Korvel.dll and the lab-catalog DLL, the emulator and the
# korvel program) and runs the lab phone's session on the emulated phone.
# Arguments go to `korvel run` (e.g. --trace, or the exports to call).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
build/default/tools/korvel/korvel run "$@"

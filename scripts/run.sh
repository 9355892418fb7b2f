#!/usr/bin/env bash
# The main job on a fresh machine: installs the packages, builds everything
# (the host library, Korvel.dll and the lab-catalog DLL, the emulator and the
# korvel program) and runs the lab phone's session on the emulated phone.
# Arguments go to `korvel run` (e.g. --trace, or the exports to call).
#
# Setting up and building show one line of progress; their own output goes to
# build/run.log, which is shown in full when either fails (exit status 1).
set -euo pipefail
cd "$(dirname "$0")/.."

log=build/run.log
mkdir -p build
: >"$log"

# On a terminal the line is rewritten in place and cleared at the end;
# otherwise it is printed once.
if [[ -t 1 ]]; then
  show() { printf '\r\033[K%s' "$1"; }
else
  show() { :; }
  printf 'Setting up and building (log: %s) ...\n' "$log"
fi

poller=
trap '[[ -z $poller ]] || kill "$poller" 2>/dev/null || true' EXIT
fail() {
  if [[ -n $poller ]]; then
    kill "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
    poller=
  fi
  printf '\n'
  cat "$log"
  printf '\n%s failed: the output above is in %s\n' "$1" "$log" >&2
  exit 1
}

# Setup on its own first, so that a sudo password prompt is not overwritten.
show "Setting up: checking the packages (log: $log)"
bash scripts/setup.sh >>"$log" 2>&1 </dev/null || fail "Setting up"

# The build in the foreground (Ctrl-C stops it), ninja's count of steps as
# the progress.
if [[ -t 1 ]]; then
  while sleep 0.5; do
    step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 | tr -d '[]' || true)
    show "Building${step:+ ${step}} (log: $log)"
  done &
  poller=$!
fi
bash scripts/build.sh >>"$log" 2>&1 </dev/null || fail "The build"
if [[ -n $poller ]]; then
  kill "$poller" 2>/dev/null || true
  wait "$poller" 2>/dev/null || true
  poller=
fi
show ""

exec build/default/tools/korvel/korvel run "$@"

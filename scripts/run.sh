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

# On a terminal the line is rewritten in place, only when its text changes
# (so that a sudo password prompt stays readable), and cleared at the end;
# otherwise it is printed once.
poller=
stop_progress() {
  if [[ -n $poller ]]; then
    kill "$poller" 2>/dev/null || true
    wait "$poller" 2>/dev/null || true
    poller=
  fi
}
trap stop_progress EXIT

progress_text() {
  local step
  step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 | tr -d '[]' || true)
  if [[ -n $step ]]; then
    printf 'Building %s' "$step"
  elif grep -q '^-- ' "$log"; then
    printf 'Configuring the build'
  elif grep -q '^\(Get:\|Unpacking \|Setting up \)' "$log"; then
    printf 'Setting up: installing the missing packages'
  else
    printf 'Setting up: checking the packages'
  fi
  printf ' (log: %s)' "$log"
}

if [[ -t 1 ]]; then
  last=$(progress_text)
  printf '%s' "$last"
  while sleep 0.5; do
    text=$(progress_text)
    [[ $text == "$last" ]] || printf '\r\033[K%s' "$text"
    last=$text
  done &
  poller=$!
else
  printf 'Setting up and building (log: %s) ...\n' "$log"
fi

fail() {
  stop_progress
  printf '\n'
  cat "$log"
  printf '\n%s failed: the output above is in %s\n' "$1" "$log" >&2
  exit 1
}

bash scripts/setup.sh >>"$log" 2>&1 </dev/null || fail "Setting up"
bash scripts/build.sh >>"$log" 2>&1 </dev/null || fail "The build"
stop_progress
[[ ! -t 1 ]] || printf '\r\033[K'

exec build/default/tools/korvel/korvel run "$@"

#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds the libFuzzer targets with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into build/fuzz (or
# KORVEL_FUZZ_BUILD_DIR), and runs every one built (<build>/fuzz/fuzz_*) from
# its seeds for a bounded time: KORVEL_FUZZ_SECONDS per fuzzer, 60 by
# default. A fuzzer's seeds are its
# corpus in the repository (fuzz/corpus/<name>/) and those its build makes
# (<build>/fuzz/seeds/<name>/, such as the built DLLs). A crash, a sanitizer
# report, a leak, a hang or a failed check fails the script; the input that
# caused it is kept in <build>/artifacts/. Compile jobs as the cores and the
# memory allow (scripts/jobs.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${KORVEL_FUZZ_SECONDS:-60}"
build="${KORVEL_FUZZ_BUILD_DIR:-build/fuzz}"

bash scripts/setup.sh
cmake --preset fuzz -B "$build"
cmake --build "$build" --target korvel_fuzzers -j "$(bash scripts/jobs.sh)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts"
status=0
# Every fuzzer built, and every folder of seeds (which must have one).
names=$(
  for path in "$build"/fuzz/fuzz_* fuzz/corpus/*/ "$build"/fuzz/seeds/*/; do
    if [[ -d $path || (-f $path && -x $path) ]]; then basename "$path"; fi
  done | sort -u
)
if [[ -z $names ]]; then
  echo "no fuzzer was built" >&2
  exit 1
fi
# One fuzzer a run: its result in <build>/<name>.status, its output in <build>/<name>.log.
run_one() {
  local name=$1 fuzzer=$build/fuzz/$1 work=$build/corpus/$1 dir
  local -a seeds=()
  # New inputs go to a working corpus in the build folder; the seeds stay as they are.
  mkdir -p "$work"
  for dir in "fuzz/corpus/$name" "$build/fuzz/seeds/$name"; do
    [[ -d $dir ]] && seeds+=("$dir")
  done
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$work" "${seeds[@]}" >"$build/$name.log" 2>&1; then
    echo 0 >"$build/$name.status"
  else
    echo 1 >"$build/$name.status"
  fi
}

# Each fuzzer is one process on one core: as many at once as the cores and
# the memory allow (KORVEL_FUZZ_JOBS to choose), each for the whole time.
jobs="${KORVEL_FUZZ_JOBS:-$(bash scripts/jobs.sh)}"
running=0
for name in $names; do
  if [[ ! -x $build/fuzz/$name ]]; then
    echo "$name: seeds without a fuzzer" >&2
    status=1
    continue
  fi
  rm -f "$build/$name.status"
  echo "== $name: ${seconds} s"
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
for name in $names; do
  [[ -x $build/fuzz/$name ]] || continue
  log=$build/$name.log
  if [[ $(cat "$build/$name.status" 2>/dev/null) == 0 ]]; then
    echo "$name: $(grep -E 'stat::number_of_executed_units' "$log" || echo 'done')"
  else
    echo "$name FAILED; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# Sets up a machine (installs the packages), builds the libFuzzer targets with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer into build/fuzz, and
# runs each one from its seed corpus (fuzz/corpus/<name>/) for a bounded time:
# KORVEL_FUZZ_SECONDS per fuzzer, 60 by default. A crash, a sanitizer report,
# a leak or a failed check fails the script; the input that caused it is kept
# in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${KORVEL_FUZZ_SECONDS:-60}"

bash scripts/setup.sh
cmake --preset fuzz
cmake --build --preset fuzz

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p build/fuzz/artifacts
status=0
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  fuzzer=build/fuzz/fuzz/$name
  if [[ ! -x $fuzzer ]]; then
    echo "$name: seed corpus without a fuzzer" >&2
    status=1
    continue
  fi
  # New inputs go to a working corpus in the build folder; the seeds stay as they are.
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  log=build/fuzz/$name.log
  echo "== $name: ${seconds} s"
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' "$log" || true
  else
    echo "$name FAILED; the end of its log ($log):" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"

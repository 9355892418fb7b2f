#!/usr/bin/env bash
# Builds the MD5 benchmark with GCC (build/default) and with clang
# (build/clang) and runs both: each compares the library's MD5 with OpenSSL's
# in its own process. Exits 1 when either build's library falls below its
# target ratio. Arguments go to both benchmark programs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default --target korvel_md5_bench
cmake --preset clang >/dev/null
cmake --build --preset clang
status=0
for build in default clang; do
  echo "== build/$build"
  "build/$build/bench/korvel_md5_bench" --benchmark_filter=MD5 "$@" || status=1
done
exit "$status"

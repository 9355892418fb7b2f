#!/usr/bin/env bash
# An ordinary edit of the library must not break the DLL's build. In a copy
# of the tree, two lines of src/clock/GetCPUSpeed.cpp that both return 0 swap
# places (the same behaviour, other code), which moves the functions so that
# the linker pads before one whose literal pool is 8-byte aligned; then only
# Korvel.dll is built, in a build folder of its own, and read by the readers'
# checks, which must pass and must see the padding.
#
#   edited_build.sh SOURCE_DIR PYTHON LLVM_READOBJ [OBJDUMP]
set -euo pipefail
source_dir=$1 python=$2 readobj=$3 objdump=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# The tree's files as git sees them (what a clone holds, with changes not yet
# committed); without git, everything but the build folders.
if git -C "$source_dir" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
     tar --null -T - --ignore-failed-read -cf -) | tar -C "$work/src" -xf -
else
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
fi

file="$work/src/src/clock/GetCPUSpeed.cpp"
first='    if (active.Source > kSourcePLL0) return 0;  // no clock that the library knows'
second='    if (State.PLLRegs == nullptr) return 0;'
"$python" - "$file" "$first" "$second" <<'PY'
import sys
path, first, second = sys.argv[1:]
lines = open(path).read().split("\n")
i = lines.index(first)
if lines[i + 1] != second:
    sys.exit(f"{path}: the two lines to swap are not where they were")
lines[i], lines[i + 1] = second, first
open(path, "w").write("\n".join(lines))
PY

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCHMARKS=OFF > "$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target Korvel_dll --parallel 4 > "$work/build.log" \
  || { cat "$work/build.log"; exit 1; }

dll="$work/build/dll/Korvel.dll"
check="$source_dir/tests/dll/check_dll.py"
"$python" "$check" llvm-readobj "$dll" "$readobj"
"$python" "$check" agree "$dll" "$readobj" $objdump
summary=$("$python" "$check" pefile "$dll")
echo "$summary"
if ! grep -Eq ' [1-9][0-9]* bytes of padding' <<<"$summary"; then
  echo "the edited DLL has no padding between functions: the edit no longer tests it" >&2
  exit 1
fi

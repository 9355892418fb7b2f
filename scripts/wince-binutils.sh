#!/usr/bin/env bash
# Builds GNU objdump for the Windows CE ARM target (arm-wince-pe) from the
# binutils source that Debian's binutils-source package ships, into
# build/wince-binutils/arm-wince-pe-objdump. The tests of the built images
# read them with it as a third PE reader when it is there (CMake finds it in
# that folder by itself). Does nothing when it is built from the same source
# already. Usage: wince-binutils.sh [JOBS] (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${1:-$(nproc)}"
dir=build/wince-binutils
objdump=$dir/arm-wince-pe-objdump
stamp=$dir/source

tarball=$(dpkg-query -L binutils-source 2>/dev/null | grep -E '/binutils-[0-9.]+\.tar\.xz$' | head -n 1 || true)
if [[ -z $tarball || ! -f $tarball ]]; then
  echo "wince-binutils: the binutils source tarball of binutils-source is not installed (run scripts/setup.sh)" >&2
  exit 1
fi

mkdir -p "$dir"
# One build at a time, should two scripts run at once.
exec 9>"$dir/lock"
flock 9

if [[ -x $objdump && -f $stamp && $(cat "$stamp") == "$tarball" ]]; then
  exit 0
fi

start=$SECONDS
work=$dir/work
log=$dir/build.log
rm -rf "$work" "$objdump" "$stamp"
mkdir -p "$work/src" "$work/obj"
echo "wince-binutils: building objdump for arm-wince-pe from $(basename "$tarball") (log: $log)"
# Only the binutils programs over BFD for the one target: no assembler,
# linker, debugger or translations; makeinfo is never run (the release
# tarball carries the documentation).
if ! (
  tar -xJf "$tarball" -C "$work/src" --strip-components=1 &&
    cd "$work/obj" &&
    ../src/configure --target=arm-wince-pe --disable-nls --disable-werror --disable-gdb --disable-gdbserver \
      --disable-sim --disable-gprofng --disable-gold --disable-ld --disable-gas --disable-libctf \
      --without-zstd --without-debuginfod MAKEINFO=true &&
    make -j"$jobs" MAKEINFO=true all-binutils
) >"$log" 2>&1; then
  echo "wince-binutils: the build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
cp "$work/obj/binutils/objdump" "$objdump.tmp"
mv "$objdump.tmp" "$objdump"
echo "$tarball" >"$stamp"
rm -rf "$work"
echo "wince-binutils: $("$objdump" --version | head -n 1) in $((SECONDS - start)) s"

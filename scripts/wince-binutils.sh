#!/usr/bin/env bash
# Builds GNU objdump, dlltool, the assembler and the linker for the Windows CE
# ARM target (arm-wince-pe) from the binutils source that Debian's
# binutils-source package ships, into
# build/wince-binutils/arm-wince-pe-{objdump,dlltool,as,ld}. The tests of the
# built images read them with objdump as a third PE reader, the DLL build
# makes the import library Korvel.lib with dlltool (which runs the
# assembler), and a test links a program with it, when they are there (CMake
# finds them in that folder by itself). Does nothing when they are built from
# the same source already.
# Usage: wince-binutils.sh [JOBS] (by default as scripts/jobs.sh says).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${1:-$(bash scripts/jobs.sh)}"
dir=build/wince-binutils
programs=(objdump dlltool as ld)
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

built=yes
for program in "${programs[@]}"; do
  [[ -x $dir/arm-wince-pe-$program ]] || built=no
done
if [[ $built == yes && -f $stamp && $(cat "$stamp") == "$tarball" ]]; then
  exit 0
fi

start=$SECONDS
work=$dir/work
log=$dir/build.log
rm -rf "$work" "$stamp" "${programs[@]/#/$dir/arm-wince-pe-}"
mkdir -p "$work/src" "$work/obj"
echo "wince-binutils: building ${programs[*]} for arm-wince-pe from $(basename "$tarball") (log: $log)"
# Only the four programs and the libraries they need, for the one target:
# no other binutils program, debugger or translations; makeinfo is never run
# (the release tarball carries the documentation).
if ! (
  tar -xJf "$tarball" -C "$work/src" --strip-components=1 &&
    cd "$work/obj" &&
    ../src/configure --target=arm-wince-pe --disable-nls --disable-werror --disable-gdb --disable-gdbserver \
      --disable-sim --disable-gprofng --disable-gold --disable-libctf \
      --without-zstd --without-debuginfod MAKEINFO=true &&
    make -j"$jobs" MAKEINFO=true all-gas all-ld all-libsframe configure-binutils &&
    make -j"$jobs" -C binutils MAKEINFO=true objdump dlltool
) >"$log" 2>&1; then
  echo "wince-binutils: the build failed; the end of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  built_program=$work/obj/binutils/$program
  [[ $program == as ]] && built_program=$work/obj/gas/as-new
  [[ $program == ld ]] && built_program=$work/obj/ld/ld-new
  cp "$built_program" "$dir/arm-wince-pe-$program.tmp"
  mv "$dir/arm-wince-pe-$program.tmp" "$dir/arm-wince-pe-$program"
done
echo "$tarball" >"$stamp"
rm -rf "$work"
echo "wince-binutils: $("$dir/arm-wince-pe-objdump" --version | head -n 1), ${programs[*]} in $((SECONDS - start)) s"

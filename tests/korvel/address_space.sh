#!/usr/bin/env bash
# korvel's sessions in a limited address space (ulimit -v, KiB): the default
# session, KorvelCtl.exe started as a process, and identify over the lab
# phone's dumps each run in LIMIT; a dump that the limit cannot hold is
# refused with exit status 3 and a message, not a crash.
# Arguments: the korvel program, the folder of the built DLLs, LIMIT.
set -euo pipefail
korvel=$(realpath "$1")
dlls=$(realpath "$2")
limit=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Made without a limit: the dumps of the walk-through.
"$korvel" run --save-dumps lab-dumps KVL_Init >/dev/null
dumps=()
for f in lab-dumps/mem-*.bin; do
  address=${f##*/mem-}
  dumps+=("0x${address%.bin}=$f")
done
[ "${#dumps[@]}" -ge 2 ] || { echo "expected the lab phone's dumps, got: ${dumps[*]}"; exit 1; }

# Runs a command with the limit, in a subshell; its exit status.
limited() { (ulimit -v "$limit" && exec "$@"); }

failed=0
expect() {
  local want=$1 what=$2
  shift 2
  local status=0
  limited "$@" >out.txt 2>err.txt || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAILED: $what: exit status $status, expected $want (ulimit -v $limit)"
    cat err.txt
    failed=1
  else
    echo "ok: $what: exit status $status"
  fi
}

expect 0 "the default session" "$korvel" run
expect 0 "run --exe" "$korvel" run --exe "$dlls/KorvelCtl.exe" --dll "$dlls/Korvel-lab.dll" -- 40 1
expect 0 "identify over the walk-through's dumps" "$korvel" identify "${dumps[@]}"
expect 0 "identify with the lab DLL" "$korvel" identify --dll "$dlls/Korvel-lab.dll" "${dumps[@]}"

# A limit too tight for the emulator itself (its 1 GiB for translated code):
# each session is refused with exit status 3 and one JSON document that says
# why, never ended by the emulator library or a signal.
tight=600000
for session in "run" "run --exe $dlls/KorvelCtl.exe --dll $dlls/Korvel-lab.dll --until 1 -- -g 10 55" \
               "identify ${dumps[*]}"; do
  status=0
  # shellcheck disable=SC2086 # the session's words
  (ulimit -v "$tight" && exec "$korvel" --json $session) >out.txt 2>err.txt || status=$?
  if [ "$status" -ne 3 ] || ! grep -q "the ARM emulator needs" err.txt ||
     ! python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(d["exit_code"] != 3)' out.txt; then
    echo "FAILED: korvel --json ${session%% *} under ulimit -v $tight: exit status $status"
    cat out.txt err.txt
    failed=1
  else
    echo "ok: ${session%% *} under ulimit -v $tight: exit status 3"
  fi
done

# A limit on file sizes (ulimit -f, 512-byte blocks) applies to the memory
# files that hold the phone's memory: 2 MiB lets every session run; below
# one chunk of them the built-in phone is refused with the reason, never
# ended by SIGXFSZ.
filelimit() {
  local blocks=$1 want=$2 what=$3
  shift 3
  local status=0
  (ulimit -f "$blocks" && exec "$@") >out.txt 2>err.txt || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAILED: $what under ulimit -f $blocks: exit status $status, expected $want"
    cat err.txt
    failed=1
  else
    echo "ok: $what under ulimit -f $blocks: exit status $status"
  fi
}
filelimit 4096 0 "the default session" "$korvel" run
filelimit 4096 0 "identify over the walk-through's dumps" "$korvel" identify "${dumps[@]}"
filelimit 100 3 "the default session" "$korvel" --json run
if ! grep -q "cannot be backed" err.txt ||
   ! python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); sys.exit(d["exit_code"] != 3)' out.txt; then
  echo "FAILED: the refusal under ulimit -f 100 is not one message and one JSON document:"
  cat out.txt err.txt
  failed=1
fi

# A sparse dump larger than the whole limit: refused before it is read.
truncate -s $(((limit + 1024) * 1024)) huge.bin
expect 3 "a dump larger than the address space" "$korvel" identify 0x40000000=huge.bin
if ! grep -q "cannot be backed" err.txt; then
  echo "FAILED: no message saying why the dump was refused:"
  cat err.txt
  failed=1
fi
exit "$failed"

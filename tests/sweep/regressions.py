#!/usr/bin/env python3
"""Faults found by trying the programs as a new user would, beside the sweep.

usage: regressions.py KORVEL KVL_ELF2PE KVL_CATGEN FIXTURES.json MAN_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=60, **kw)


def main():
    korvel, elf2pe, catgen, fixtures, man_dir = sys.argv[1:6]
    with open(fixtures) as f:
        fx = json.load(f)
    failures = []

    def expect(what, r, status, err=None, out=None, one_json=False):
        if r.returncode != status:
            failures.append(f"{what}: exit status {r.returncode}, expected {status}: {r.stderr[-400:]!r}")
        elif err is not None and err not in r.stderr:
            failures.append(f"{what}: no {err!r} in {r.stderr[-400:]!r}")
        elif out is not None and out not in r.stdout:
            failures.append(f"{what}: no {out!r} in {r.stdout[-400:]!r}")
        elif one_json:
            try:
                doc = json.loads(r.stdout)
                if doc.get("exit_code") != status:
                    failures.append(f"{what}: JSON exit_code {doc.get('exit_code')}")
            except ValueError:
                failures.append(f"{what}: not one JSON document: {r.stdout[:300]!r}")

    # Every program answers --help and --version, exit status 0.
    for program, exe in (("korvel", korvel), ("kvl-elf2pe", elf2pe), ("kvl-catgen", catgen)):
        expect(f"{program} --help", run([exe, "--help"]), 0, out=b"Exit status")
        expect(f"{program} --version", run([exe, "--version"]), 0, out=program.encode() + b" ")

    # A name that is not UTF-8 is still the real result, as valid JSON: an
    # export that does not exist is a bad command line.
    bad = os.fsdecode(b"KVL_Caf\xe9")
    expect("export not UTF-8", run([korvel, "--json", "run", bad]), 2, err=b"KVL_Caf\\xE9", one_json=True)
    # A backslash-n in a call's name is shown as typed, not as a new line.
    expect("backslash in a name", run([korvel, "run", "KVL_\\n"]), 2, err=b"KVL_\\\\n")

    # A korvel copied out of its build and install has no default files: it
    # says so, exit status 3; with the files named it still works.
    scratch = tempfile.mkdtemp(prefix="korvel-regress-")
    try:
        copy = os.path.join(scratch, "korvel")
        shutil.copy(korvel, copy)
        expect("copied korvel, default DLL", run([copy, "--json", "run"]), 3,
               err=b"neither in an install", one_json=True)
        expect("copied korvel, catalog named", run([copy, "catalog", os.path.join(scratch, "none")]), 3,
               err=b"no such file or folder")
        expect("copied korvel, --help", run([copy, "--help"]), 0)
    finally:
        shutil.rmtree(scratch)

    # No line of a session ends in blanks (a call without a result included).
    r = run([korvel, "run"])
    expect("the default session", r, 0)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        if line != line.rstrip(" \t"):
            failures.append(f"a line ends in blanks: {line!r}")

    # --save-dumps with one of its files' names taken by a FIFO: nothing
    # written, the FIFO left as it is.
    scratch = tempfile.mkdtemp(prefix="korvel-regress-")
    try:
        saved = os.path.join(scratch, "saved")
        os.mkdir(saved)
        os.mkfifo(os.path.join(saved, "mem-17966000.bin"))
        expect("--save-dumps onto a FIFO", run([korvel, "run", "--save-dumps", saved, "KVL_Init"]), 4,
               err=b"mem-17966000.bin")
        if os.listdir(saved) != ["mem-17966000.bin"]:
            failures.append(f"--save-dumps wrote some of its files: {sorted(os.listdir(saved))}")
    finally:
        shutil.rmtree(scratch)

    # A convert that fails leaves the output it was to replace, and its inputs,
    # as they were; so does one whose output names its input.
    scratch = tempfile.mkdtemp(prefix="korvel-regress-")
    try:
        elf = os.path.join(scratch, "in.elf")
        shutil.copyfile(fx["elf"], elf)
        out = os.path.join(scratch, "out.dll")
        with open(out, "wb") as f:
            f.write(b"an earlier DLL")
        line = [elf2pe, "convert", "--input", elf, "--rebased", fx["elf_rebased"], "--dll-name", "Korvel.dll"]
        line += [x for e in fx["exports"] for x in ("--export", e)]
        line += [x for a in fx["allowed_imports"] for x in ("--allow-import", a)]
        with open(elf, "rb") as f:
            elf_bytes = f.read()
        expect("convert, bad --entry", run(line + ["--output", out, "--entry", "NoSuchEntry"]), 1,
               err=b"NoSuchEntry")
        expect("convert, bad --entry, output named as its input",
               run(line + ["--output", elf, "--entry", "NoSuchEntry"]), 2, err=b"is the input")
        with open(out, "rb") as f:
            if f.read() != b"an earlier DLL":
                failures.append("a failed convert changed the output it did not write")
        with open(elf, "rb") as f:
            if f.read() != elf_bytes:
                failures.append("a failed convert changed its input")
        if sorted(os.listdir(scratch)) != ["in.elf", "out.dll"]:
            failures.append(f"a failed convert left files: {sorted(os.listdir(scratch))}")
    finally:
        shutil.rmtree(scratch)

    # The picture of a run never replaces the Korvel.dll that the executable
    # loads from beside it (no --dll), by its name or through a link: refused
    # before the process starts, the DLL as it was.
    scratch = tempfile.mkdtemp(prefix="korvel-regress-")
    try:
        exe, dll = os.path.join(scratch, "KorvelCtl.exe"), os.path.join(scratch, "Korvel.dll")
        shutil.copyfile(fx["ctl_exe"], exe)
        shutil.copyfile(fx["lab_dll"], dll)
        os.symlink(dll, os.path.join(scratch, "link.svg"))
        with open(dll, "rb") as f:
            dll_bytes = f.read()
        for plot in ("Korvel.dll", "link.svg"):
            line = ["run", "--exe", exe, "--until", "2", "--plot", os.path.join(scratch, plot), "--", "-g", "10", "55"]
            expect(f"--plot {plot}, the DLL beside the executable", run([korvel, "--json"] + line), 2,
                   err=plot.encode(), one_json=True)
            r = run([korvel] + line)
            expect(f"--plot {plot}, the DLL beside the executable, text", r, 2, err=plot.encode())
            if r.stdout:
                failures.append(f"--plot {plot}: the process ran before the picture was refused: {r.stdout[:200]!r}")
        with open(dll, "rb") as f:
            if f.read() != dll_bytes:
                failures.append("--plot replaced the DLL beside the executable")
        # A picture that cannot be written whatever it holds (its folder
        # missing) is refused before the process starts too.
        r = run([korvel, "run", "--exe", exe, "--until", "2", "--plot", os.path.join(scratch, "none", "x.svg"), "--",
                 "-g", "10", "55"])
        expect("--plot in a missing folder", r, 4, err=b"no such file or folder")
        if r.stdout:
            failures.append(f"--plot in a missing folder: the process ran first: {r.stdout[:200]!r}")
    finally:
        shutil.rmtree(scratch)

    # An output that names a file of the catalog folder read is a bad command
    # line, by its name or through a link, and nothing is read or written.
    scratch = tempfile.mkdtemp(prefix="korvel-regress-")
    try:
        catalog = os.path.join(scratch, "catalog")
        shutil.copytree(fx["lab_catalog"], catalog)
        os.symlink(os.path.join(catalog, "radio.txt"), os.path.join(scratch, "link.cpp"))
        before = {n: open(os.path.join(catalog, n), "rb").read() for n in os.listdir(catalog)}
        for output in (os.path.join(catalog, "oemxip.txt"), os.path.join(catalog, "radio.txt"),
                       os.path.join(scratch, "link.cpp")):
            expect(f"kvl-catgen output {os.path.basename(output)}", run([catgen, catalog, output]), 2,
                   err=b"is the input")
        if {n: open(os.path.join(catalog, n), "rb").read() for n in os.listdir(catalog)} != before:
            failures.append("kvl-catgen changed its catalog")
    finally:
        shutil.rmtree(scratch)

    # An executable with exports is a bad command line, said before any file
    # is read (the inputs named here do not exist).
    missing = os.path.join(tempfile.gettempdir(), "korvel-no-such-file.elf")
    r = run([elf2pe, "convert", "--kind", "exe", "--input", missing, "--rebased", missing + "2", "--output",
             missing + ".exe", "--entry", "Start", "--export", "KVL_Init"])
    expect("convert --kind exe --export", r, 2, err=b"an executable has no --export")

    # kvl-elf2pe's command lines that cannot work, each refused with its own
    # message: bad command lines (2) before any file is read, and two links
    # that are not the same image at two bases (1).
    dll = os.path.join(os.path.dirname(fx["lab_dll"]), "Korvel.dll")
    convert = [elf2pe, "convert", "--input", fx["elf"], "--output", os.devnull, "--entry", fx["entry"]]
    convert += [x for e in fx["exports"] for x in ("--export", e)]
    allowed = [x for a in fx["allowed_imports"] for x in ("--allow-import", a)]
    named = ["--dll-name", "Korvel.dll"]
    for what, args, status, message in [
        ("--allow-import without ordinals", named + ["--allow-import", "COREDLL.dll"], 2, b"expected LIB:ORD"),
        ("--allow-import without a library", named + ["--allow-import", ":5"], 2, b"expected LIB:ORD"),
        ("--allow-import ordinal 0", named + ["--allow-import", "COREDLL.dll:0"], 2, b"ordinals 1 to 65535"),
        ("--allow-import ordinal 70000", named + ["--allow-import", "COREDLL.dll:70000"], 2, b"ordinals 1 to 65535"),
        ("--allow-import ordinal 5x", named + ["--allow-import", "COREDLL.dll:5x"], 2, b"expected LIB:ORD"),
        ("a DLL without --dll-name", allowed, 2, b"--dll-name is required for a DLL"),
        ("an executable with --dll-name", named + allowed + ["--kind", "exe"], 2, b"an executable has no --dll-name"),
        ("--allow-import-name without names", named + allowed + ["--allow-import-name", "COREDLL.dll:"], 2,
         b"expected LIB:NAME[,NAME]..."),
        ("--allow-import-name of a bad name", named + allowed + ["--allow-import-name", "COREDLL.dll:Get-Tick"], 2,
         b"expected LIB:NAME[,NAME]... (letters, digits, _)"),
        ("--allow-import-name of another library", named + allowed + ["--allow-import-name", "OTHER.dll:GetTick"], 2,
         b"--allow-import-name 'OTHER.dll': not a library of --allow-import"),
        ("two --import-by-name of one name", named + allowed + ["--import-by-name", dll, "--import-by-name", dll],
         2, b"two --import-by-name DLLs named 'Korvel.dll'"),
        ("the same link twice", named + allowed + ["--rebased", fx["elf"]], 1, b"the same image base"),
        ("links of two images", named + allowed + ["--rebased", fx["elf_rebased"].replace("Korvel-check", "Korvel-lab-check")],
         1, b"images of different sizes"),
    ]:
        line = convert + args if "--rebased" in args else convert + ["--rebased", fx["elf_rebased"]] + args
        expect(f"convert, {what}", run(line), status, err=message)

    # The man pages, as man shows them on a terminal of 80 columns, fit it;
    # so does every --help.
    for page in sorted(os.listdir(man_dir)):
        if not page.endswith(".1"):
            continue
        shown = run(["man", "-l", os.path.join(man_dir, page)], env=dict(os.environ, MANWIDTH="80"))
        # Bold and underline as a printer's overstrikes: the character alone.
        lines = re.sub(r".\x08", "", shown.stdout.decode("utf-8", "replace")).splitlines()
        wide = [line for line in lines if len(line) > 80]
        if shown.returncode != 0 or len(lines) < 20 or wide:
            failures.append(f"man page {page}: status {shown.returncode}, {len(lines)} lines, wider than 80: {wide[:2]}")
    env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
    for line in ([korvel], [korvel, "run"], [korvel, "capture", "radio"], [elf2pe, "convert"], [catgen]):
        shown = run(line + ["--help"], env=env).stdout.decode("utf-8", "replace").splitlines()
        wide = [text for text in shown if len(text) > 80 and " " in text.strip()]
        if wide:
            failures.append(f"{' '.join(os.path.basename(w) for w in line)} --help wider than 80: {wide[:2]}")

    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

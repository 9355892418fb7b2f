"""kvl-cabinf on packages other than Korvel's, and on bad command lines.

    check_cabinf.py KVL_CABINF SCRATCH_DIR

A package with several files, folders that share parts, a folder two levels
deep and two shortcuts is written and read back with msce.py: each string
and folder is stored once and every entry refers to the right one. Each bad
command line ends with exit status 2, one message naming the fault, and no
file written; an output the tool may not write ends with exit status 1.
"""

import os
import shutil
import subprocess
import sys

import msce

GOOD = ["--app-name", "Game Pack", "--provider", "Someone",
        "--file", "3:0x40000002:%CE1%\\Games\\Pack:pack.exe",
        "--file", "1:0:%CE2%:pack.dll",
        "--file", "2:0x80000000:%CE1%\\Games:Pack help.htm",
        "--file", "7:1:%CE1%\\Games\\Pack:data.bin",
        "--link", "%CE11%:Game Pack:3",
        "--link", "%CE4%:Games\\Pack:2"]

FILE = ["--file", "1:0:%CE2%:a.dll"]
HEAD = ["--app-name", "A", "--provider", "P"]

# (what, arguments after --output, words the message must hold)
BAD = [
    ("no file", HEAD, ["--file"]),
    ("no provider", ["--app-name", "A"] + FILE, ["--provider"]),
    ("empty app name", ["--app-name", "", "--provider", "P"] + FILE, ["application's name", "empty"]),
    ("app name not ASCII", ["--app-name", "Caf\u00e9", "--provider", "P"] + FILE, ["not printable ASCII"]),
    ("three fields", HEAD + ["--file", "1:0:%CE2%"], ["not 4 fields"]),
    ("five fields", HEAD + ["--file", "1:0:%CE2%:a:b"], ["not 4 fields"]),
    ("number 0", HEAD + ["--file", "0:0:%CE2%:a.dll"], ["file number 0"]),
    ("number 999", HEAD + ["--file", "999:0:%CE2%:a.dll"], ["file number 999"]),
    ("number too big", HEAD + ["--file", "65536:0:%CE2%:a.dll"], ["file number", "65536"]),
    ("number octal-looking is decimal, twice", HEAD + FILE + ["--file", "001:0:%CE2%:b.dll"], ["given twice"]),
    ("flags not a number", HEAD + ["--file", "1:0xZ:%CE2%:a.dll"], ["flags", "0xZ"]),
    ("flags above 32 bits", HEAD + ["--file", "1:0x100000000:%CE2%:a.dll"], ["flags"]),
    ("negative flags", HEAD + ["--file", "1:-1:%CE2%:a.dll"], ["flags", "-1"]),
    ("folder not standard", HEAD + ["--file", "1:0:Windows:a.dll"], ["standard folder"]),
    ("folder %CE0%", HEAD + ["--file", "1:0:%CE0%:a.dll"], ["standard folder"]),
    ("folder %CE18%", HEAD + ["--file", "1:0:%CE18%:a.dll"], ["standard folder"]),
    ("folder %CE02%", HEAD + ["--file", "1:0:%CE02%:a.dll"], ["standard folder"]),
    ("empty folder part", HEAD + ["--file", "1:0:%CE1%\\\\x:a.dll"], ["empty"]),
    ("folder part ..", HEAD + ["--file", "1:0:%CE1%\\..:a.dll"], ["not a name"]),
    ("name with slash", HEAD + ["--file", "1:0:%CE2%:a/b.dll"], ["'/'"]),
    ("name with a control character", HEAD + ["--file", "1:0:%CE2%:a\tb.dll"], ["not printable ASCII"]),
    ("name ending in a dot", HEAD + ["--file", "1:0:%CE2%:a."], ["ends in a blank or a dot"]),
    ("name too long", HEAD + ["--file", "1:0:%CE2%:" + "a" * 256], ["longer than 255"]),
    ("same target twice", HEAD + FILE + ["--file", "2:0:%CE2%:a.dll"], ["two files", "a.dll"]),
    ("link to a file not installed", HEAD + FILE + ["--link", "%CE11%:A:2"], ["file number 2", "not installed"]),
    ("link into a folder not standard", HEAD + FILE + ["--link", "%CE1%\\x:A:1"], ["%CE1% to %CE17%"]),
    ("link name empty", HEAD + FILE + ["--link", "%CE11%::1"], ["empty"]),
    ("link given twice", HEAD + FILE + ["--link", "%CE11%:A:1", "--link", "%CE11%:A:1"], ["given twice"]),
    ("link two fields", HEAD + FILE + ["--link", "%CE11%:A"], ["not 3 fields"]),
    ("unknown option", HEAD + FILE + ["--compress"], ["--compress"]),
    ("empty provider", ["--app-name", "A", "--provider", ""] + FILE, ["provider's name", "empty"]),
    ("provider not ASCII", ["--app-name", "A", "--provider", "Caf\u00e9"] + FILE, ["provider", "not printable ASCII"]),
    ("app name too long", ["--app-name", "A" * 256, "--provider", "P"] + FILE, ["longer than 255"]),
    ("201 files", HEAD + [x for n in range(1, 202) for x in ("--file", f"{n}:0:%CE2%:f{n}.dll")], ["more than 200"]),
    ("201 shortcuts", HEAD + FILE + [x for n in range(201) for x in ("--link", f"%CE11%:L{n}:1")],
     ["more than 200"]),
    ("folder too long", HEAD + ["--file", "1:0:%CE1%\\" + "a" * 260 + ":a.dll"], ["longer than 255"]),
    ("folder part with '*'", HEAD + ["--file", "1:0:%CE1%\\a*b:a.dll"], ["'*'"]),
    ("folder %CE1 without its %", HEAD + ["--file", "1:0:%CE1:a.dll"], ["standard folder"]),
    ("folder %CEx%", HEAD + ["--file", "1:0:%CEx%:a.dll"], ["standard folder"]),
    ("folder %CE100%", HEAD + ["--file", "1:0:%CE100%:a.dll"], ["standard folder"]),
    ("name .", HEAD + ["--file", "1:0:%CE2%:."], ["not a name"]),
    ("name ending in a blank", HEAD + ["--file", "1:0:%CE2%:a "], ["ends in a blank or a dot"]),
    ("name with '|'", HEAD + ["--file", "1:0:%CE2%:a|b"], ["'|'"]),
    ("link name with '?'", HEAD + FILE + ["--link", "%CE11%:A?:1"], ["shortcut name", "'?'"]),
    ("link name with an empty part", HEAD + FILE + ["--link", "%CE11%:A\\\\B:1"], ["shortcut name", "empty"]),
    ("link name too long", HEAD + FILE + ["--link", "%CE11%:" + "L" * 256 + ":1"], ["longer than 255"]),
    ("link number not a number", HEAD + FILE + ["--link", "%CE11%:A:one"], ["file number", "one"]),
]


def check_good(doc, problems):
    strings = list(doc["strings"].values())
    if sorted(strings) != sorted(["%CE1%", "%CE2%", "Games", "Pack", "Game Pack"]):
        problems.append(f"strings not each stored once: {strings}")
    dirs = sorted(doc["dirs"].values())
    if dirs != sorted(["%CE1%\\Games\\Pack", "%CE2%", "%CE1%\\Games"]):
        problems.append(f"dirs {dirs}")
    files = {n: (doc["dirs"][f["dir"]], f["name"], f["flags"], f["unknown"]) for n, f in doc["files"].items()}
    want = {3: ("%CE1%\\Games\\Pack", "pack.exe", 0x40000002, 3), 1: ("%CE2%", "pack.dll", 0, 1),
            2: ("%CE1%\\Games", "Pack help.htm", 0x80000000, 2), 7: ("%CE1%\\Games\\Pack", "data.bin", 1, 7)}
    if files != want:
        problems.append(f"files {files}, not {want}")
    links = sorted((l["base"], l["name"], l["target"], l["type"]) for l in doc["links"].values())
    if links != [(4, "Games\\Pack", 2, 1), (11, "Game Pack", 3, 1)]:
        problems.append(f"links {links}")
    if (doc["appname"], doc["provider"]) != ("Game Pack", "Someone"):
        problems.append(f"names {doc['appname']!r}, {doc['provider']!r}")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, scratch = argv[1:]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    problems = []

    out = os.path.join(scratch, "good.000")
    run = subprocess.run([tool, "--output", out] + GOOD, capture_output=True, text=True)
    if run.returncode != 0:
        problems.append(f"the good package gave exit status {run.returncode}: {run.stderr}")
    else:
        with open(out, "rb") as f:
            data = f.read()
        try:
            check_good(msce.read(data), problems)
        except msce.FormatError as e:
            problems.append(f"the good package: {e}")

    for what, args, words in BAD:
        out = os.path.join(scratch, "bad.000")
        run = subprocess.run([tool, "--output", out] + args, capture_output=True, text=True)
        message = run.stderr.strip()
        if run.returncode != 2 or os.path.exists(out):
            problems.append(f"{what}: exit status {run.returncode}, {'a file' if os.path.exists(out) else 'nothing'}"
                            f" written: {message}")
        elif message.count("\n") > 3 or not all(w in message for w in words):
            problems.append(f"{what}: message {message!r} does not name {words}")

    # Outputs the tool refuses (exit status 4, as every host program's): a
    # folder, a path in a folder that is not there.
    folder = os.path.join(scratch, "folder")
    os.makedirs(folder)
    for what, out in (("a folder", folder), ("a missing folder", os.path.join(scratch, "missing", "x.000"))):
        run = subprocess.run([tool, "--output", out] + HEAD + FILE, capture_output=True, text=True)
        if run.returncode != 4 or not run.stderr.strip():
            problems.append(f"output into {what}: exit status {run.returncode}: {run.stderr}")
    if os.listdir(folder):
        problems.append(f"the refused folder holds {os.listdir(folder)}")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

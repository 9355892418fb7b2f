"""Korvel.cab as the phone's installer reads it.

    check_cab.py CABEXTRACT KORVEL_CAB KORVEL_DLL KORVELCTL_EXE

cabextract lists and extracts the cabinet: the control file comes first,
then the files in descending order of their member numbers, each byte for
byte the built one. The cabinet's own header says one folder, stored
uncompressed. The control file is read with msce.py and every field is held
to what the installer is to do on an ARM phone running Windows CE 5.2.
"""

import os
import struct
import subprocess
import sys
import tempfile

import msce

# Member number -> (built file, installed folder, installed name, flags)
FILES = {
    1: ("dll", "%CE2%", "Korvel.dll", 0xC0000002),
    2: ("exe", "%CE1%\\Korvel", "KorvelCtl.exe", 0x40000002),
}
MEMBERS = ["00Korvel.000", "KORVEL~1.002", "00Korvel.001"]
ARM, CE_5_2, BUILD_MAX = 2577, (5, 2), 0xE0000000


def listing(cabextract, cab):
    run = subprocess.run([cabextract, "-l", cab], capture_output=True, text=True, check=True)
    lines = run.stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("-----------+")) + 1
    return [line.split("|")[2].strip() for line in lines[start:] if line.count("|") == 2]


def check_cabinet_header(cab, problems):
    with open(cab, "rb") as f:
        data = f.read()
    (sig, _, size, _, first_file, _, minor, major, folders, files, flags) = struct.unpack_from("<4sIIIIIBBHHH", data)
    start, blocks, compression = struct.unpack_from("<IHH", data, 36)
    want = (b"MSCF", len(data), 1, 3, 1, len(MEMBERS), 0, 0)
    got = (sig, size, major, minor, folders, files, flags, compression)
    if got != want:
        problems.append(f"cabinet header (signature, size, version, folders, files, flags, compression): "
                        f"{got}, not {want}")


def check_control(doc, problems):
    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: {got!r}, not {want!r}")

    expect("architecture", doc["architecture"], ARM)
    expect("lowest version", doc["version_min"], CE_5_2)
    expect("highest version", doc["version_max"], CE_5_2)
    expect("lowest build", doc["build_min"], 0)
    expect("highest build", doc["build_max"], BUILD_MAX)
    expect("header words at 4, 12, 16, 96, 98",
           [doc[k] for k in ("unknown4", "unknown12", "unknown16", "unknown96", "unknown98")], [0, 0, 1, 0, 0])
    expect("APPNAME", doc["appname"], "Korvel")
    expect("PROVIDER", doc["provider"], "Korvel project")
    expect("UNSUPPORTED", doc["unsupported"], None)
    expect("strings", sorted(doc["strings"].values()), sorted(["%CE2%", "%CE1%", "Korvel"]))
    expect("dirs", sorted(doc["dirs"].values()), sorted(["%CE2%", "%CE1%\\Korvel"]))
    got_files = {n: (doc["dirs"][f["dir"]], f["name"], f["flags"], f["unknown"]) for n, f in doc["files"].items()}
    expect("files", got_files, {n: (d, name, flags, n) for n, (_, d, name, flags) in FILES.items()})
    links = list(doc["links"].values())
    expect("links", links, [{"unknown": 0, "base": 11, "target": 2, "type": 1, "name": "Korvel"}])
    size = doc["offsets"]["links"]
    for section in ("reghives", "regkeys"):
        if doc["offsets"][section] > size:
            problems.append(f"empty {section} at {doc['offsets'][section]}, past the LINKS section at {size}")


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    cabextract, cab, dll, exe = argv[1:]
    built = {"dll": dll, "exe": exe}
    problems = []
    check_cabinet_header(cab, problems)
    names = listing(cabextract, cab)
    if names != MEMBERS:
        problems.append(f"members {names}, not {MEMBERS}")
    with tempfile.TemporaryDirectory(prefix="korvel-cab-test-") as scratch:
        subprocess.run([cabextract, "-q", "-d", scratch, cab], check=True)
        extracted = sorted(os.listdir(scratch))
        if extracted != sorted(MEMBERS):
            problems.append(f"extracted {extracted}")
        for member in MEMBERS[1:]:
            number = int(member.rsplit(".", 1)[1])
            with open(os.path.join(scratch, member), "rb") as f, open(built[FILES[number][0]], "rb") as g:
                if f.read() != g.read():
                    problems.append(f"{member} is not {built[FILES[number][0]]} byte for byte")
        with open(os.path.join(scratch, MEMBERS[0]), "rb") as f:
            try:
                check_control(msce.read(f.read()), problems)
            except msce.FormatError as e:
                problems.append(f"{MEMBERS[0]}: {e}")
    for p in problems:
        print(f"{cab}: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

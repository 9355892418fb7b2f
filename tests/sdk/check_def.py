"""Checks Korvel.def against the built DLL, and that a toolchain makes an
import library of it.

    check_def.py DEF DLL LLVM_DLLTOOL WORK_DIR

The module-definition file must name the library as the DLL's export
directory does and list exactly its exports with their ordinals (read with
pefile). llvm-dlltool then turns it into an import library, whose members
must import each export by name from that library.
"""

import os
import re
import struct
import subprocess
import sys


def read_def(path):
    """(library, [(ordinal, name)]) of the subset of the format Korvel.def uses."""
    library, exports, section = None, [], None
    with open(path, encoding="ascii") as fh:
        for number, line in enumerate(fh, start=1):
            words = line.split(";", 1)[0].split()
            if not words:
                continue
            if words[0] == "LIBRARY" and len(words) == 2 and library is None and section is None:
                library = words[1]
            elif words == ["EXPORTS"] and library is not None and section is None:
                section = "EXPORTS"
            elif section == "EXPORTS" and len(words) == 2 and re.fullmatch(r"@[1-9][0-9]*", words[1]):
                exports.append((int(words[1][1:]), words[0]))
            else:
                raise SystemExit(f"{path}:{number}: not understood: {line.rstrip()}")
    return library, exports


def dll_exports(path):
    import pefile

    pe = pefile.PE(path)
    directory = pe.DIRECTORY_ENTRY_EXPORT
    return directory.name.decode(), [(e.ordinal, e.name.decode()) for e in directory.symbols]


def short_imports(path):
    """[(symbol, dll, ordinal or hint, name type)] of the short import members of an archive."""
    with open(path, "rb") as fh:
        data = fh.read()
    if not data.startswith(b"!<arch>\n"):
        raise SystemExit(f"{path}: not an archive")
    members, at = [], 8
    while at + 60 <= len(data):
        size = int(data[at + 48:at + 58].decode().strip())
        body = data[at + 60:at + 60 + size]
        sig1, sig2 = struct.unpack_from("<HH", body, 0) if len(body) >= 20 else (None, None)
        if sig1 == 0 and sig2 == 0xFFFF:
            _, _, _, _, _, _, hint, kind = struct.unpack_from("<HHHHIIHH", body, 0)
            symbol, dll = body[20:].split(b"\0")[:2]
            members.append((symbol.decode(), dll.decode(), hint, (kind >> 2) & 7))
        at += 60 + size + (size & 1)
    return members


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    def_path, dll_path, dlltool, work = argv[1:]
    problems = []
    library, listed = read_def(def_path)
    name, exported = dll_exports(dll_path)
    if library != name:
        problems.append(f"LIBRARY {library}, but the DLL calls itself {name}")
    if sorted(listed) != sorted(exported):
        problems.append(f"exports {sorted(listed)}, but the DLL has {sorted(exported)}")

    os.makedirs(work, exist_ok=True)
    lib = os.path.join(work, "Korvel.lib")
    subprocess.run([dlltool, "-m", "arm", "-d", def_path, "-l", lib], check=True)
    members = {m[0]: m for m in short_imports(lib)}
    for ordinal, export in listed:
        member = members.get(export)
        if member is None:
            problems.append(f"the import library has no member for {export}")
        elif member[1] != name or member[2] != ordinal or member[3] == 0:
            problems.append(f"the import library imports {export} as {member}")
    if len(members) != len(listed):
        problems.append(f"the import library has {len(members)} imports for {len(listed)} exports")

    for p in problems:
        print(f"{def_path}: {p}")
    print(f"{len(listed)} exports listed, {len(exported)} in the DLL, {len(members)} in the import library, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Checks Korvel.def against the built DLL.

    check_def.py DEF DLL

The module-definition file must name the library as the DLL's export
directory does and list exactly its exports with their ordinals (read with
pefile). The import library made of it is checked by check_lib.py.
"""

import re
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


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    def_path, dll_path = argv[1:]
    problems = []
    library, listed = read_def(def_path)
    name, exported = dll_exports(dll_path)
    if library != name:
        problems.append(f"LIBRARY {library}, but the DLL calls itself {name}")
    if sorted(listed) != sorted(exported):
        problems.append(f"exports {sorted(listed)}, but the DLL has {sorted(exported)}")

    for p in problems:
        print(f"{def_path}: {p}")
    print(f"{len(listed)} exports listed, {len(exported)} in the DLL, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Checks a built Korvel DLL with an independent PE reader.

    check_dll.py pefile DLL
    check_dll.py llvm-readobj DLL LLVM_READOBJ

Each reader gives the same plain facts (headers, sections, exports, imports,
base relocations); the same checks then run on them, so the two readers
confirm each other. Prints one line per problem and exits 1 if there was any.
"""

import re
import struct
import subprocess
import sys

EXPORTS = [
    "KVL_DeInit", "KVL_GetCPULoad", "KVL_GetCPUSpeed", "KVL_Init",
    "KVL_OEMXIPVersion", "KVL_PLL", "KVL_RadioVersion", "KVL_SetCPUSpeed",
]
ALLOWED_IMPORTS = {
    "COREDLL.DLL": {524, 560, 525, 858, 56, 496, 535, 608, 1041, 1018,
                    1044, 1047, 1043, 1068, 1071, 1404, 2005},
    "CEDDK.DLL": {8, 9},
}
MACHINE_ARM_THUMB = 0x1C2
SUBSYSTEM_WINDOWS_CE_GUI = 9
FILE_DLL = 0x2000
FILE_RELOCS_STRIPPED = 0x0001
REL_BASED_HIGHLOW = 3


class Facts:
    def __init__(self):
        self.machine = None
        self.characteristics = None
        self.subsystem = None
        self.os_version = None
        self.subsystem_version = None
        self.image_base = None
        self.size_of_image = None
        self.entry = None
        self.sections = []  # (name, rva, virtual size, file offset, file size)
        self.exports = []   # (ordinal, name, rva)
        self.imports = []   # (dll, [(ordinal or None, name or None)])
        self.relocations = []  # (rva, type name)


def read_with_pefile(path):
    import pefile

    pe = pefile.PE(path)
    f = Facts()
    f.machine = pe.FILE_HEADER.Machine
    f.characteristics = pe.FILE_HEADER.Characteristics
    opt = pe.OPTIONAL_HEADER
    f.subsystem = opt.Subsystem
    f.os_version = (opt.MajorOperatingSystemVersion, opt.MinorOperatingSystemVersion)
    f.subsystem_version = (opt.MajorSubsystemVersion, opt.MinorSubsystemVersion)
    f.image_base = opt.ImageBase
    f.size_of_image = opt.SizeOfImage
    f.entry = opt.AddressOfEntryPoint
    for s in pe.sections:
        f.sections.append((s.Name.rstrip(b"\0").decode(), s.VirtualAddress, s.Misc_VirtualSize,
                           s.PointerToRawData, s.SizeOfRawData))
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for e in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            f.exports.append((e.ordinal, e.name.decode() if e.name else None, e.address))
    for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        f.imports.append((d.dll.decode(), [(i.ordinal if i.import_by_ordinal else None,
                                            i.name.decode() if i.name else None) for i in d.imports]))
    types = {v: k for k, v in pefile.RELOCATION_TYPE.items() if isinstance(v, int)}
    for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []):
        for e in block.entries:
            if e.type != 0:  # padding entries
                f.relocations.append((e.rva, types.get(e.type, str(e.type)).replace("IMAGE_REL_BASED_", "")))
    return f


def read_with_llvm_readobj(path, tool):
    text = subprocess.run([tool, "--file-headers", "--sections", "--coff-exports", "--coff-imports",
                           "--coff-basereloc", path], check=True, capture_output=True, text=True).stdout
    f = Facts()

    def field(name):
        m = re.search(r"^\s*" + name + r": (?:\S+ \()?(0x[0-9A-Fa-f]+|\d+)\)?", text, re.M)
        if not m:
            raise SystemExit("llvm-readobj printed no " + name)
        return int(m.group(1), 0)

    f.machine = field("Machine")
    f.characteristics = int(re.search(r"ImageFileHeader \{.*?Characteristics \[ \((0x[0-9A-F]+)\)",
                                      text, re.S).group(1), 16)
    f.subsystem = field("Subsystem")
    f.os_version = (field("MajorOperatingSystemVersion"), field("MinorOperatingSystemVersion"))
    f.subsystem_version = (field("MajorSubsystemVersion"), field("MinorSubsystemVersion"))
    f.image_base = field("ImageBase")
    f.size_of_image = field("SizeOfImage")
    f.entry = field("AddressOfEntryPoint")
    for m in re.finditer(r"Section \{\s*Number: \d+\s*Name: (\S+).*?VirtualSize: (0x[0-9A-F]+)\s*"
                         r"VirtualAddress: (0x[0-9A-F]+)\s*RawDataSize: (\d+)\s*PointerToRawData: (0x[0-9A-F]+)",
                         text, re.S):
        f.sections.append((m.group(1), int(m.group(3), 16), int(m.group(2), 16), int(m.group(5), 16),
                           int(m.group(4))))
    for m in re.finditer(r"Export \{\s*Ordinal: (\d+)\s*Name: (\S*)\s*RVA: (0x[0-9A-F]+)", text):
        f.exports.append((int(m.group(1)), m.group(2) or None, int(m.group(3), 16)))
    for m in re.finditer(r"Import \{\s*Name: (\S+)(.*?)\n\}", text, re.S):
        entries = []
        for s in re.finditer(r"Symbol: (\S*) \((\d+)\)", m.group(2)):
            # By ordinal: no name and the ordinal in brackets; by name: the name and its hint.
            entries.append((None, s.group(1)) if s.group(1) else (int(s.group(2)), None))
        f.imports.append((m.group(1), entries))
    for m in re.finditer(r"Entry \{\s*Type: (\w+)\s*Address: (0x[0-9A-F]+)", text):
        if m.group(1) != "ABSOLUTE":
            f.relocations.append((int(m.group(2), 16), m.group(1)))
    return f


def check(f, data):
    problems = []

    def expect(what, seen, wanted):
        if seen != wanted:
            problems.append(f"{what}: {seen!r}, expected {wanted!r}")

    expect("machine", f.machine, MACHINE_ARM_THUMB)
    expect("DLL flag", bool(f.characteristics & FILE_DLL), True)
    expect("relocations stripped flag", bool(f.characteristics & FILE_RELOCS_STRIPPED), False)
    expect("subsystem", f.subsystem, SUBSYSTEM_WINDOWS_CE_GUI)
    expect("operating system version", f.os_version, (5, 2))
    expect("subsystem version", f.subsystem_version, (5, 2))

    expect("exports", [(o, n) for o, n, _ in f.exports], list(enumerate(EXPORTS, start=1)))
    text = [s for s in f.sections if s[0] == ".text"]
    if len(text) != 1:
        problems.append(f"{len(text)} sections named .text")
        return problems
    _, text_rva, text_size, _, _ = text[0]

    def in_text(rva):
        return text_rva <= rva < text_rva + text_size

    for o, n, rva in f.exports:
        if not in_text(rva & ~1):
            problems.append(f"export {n} at RVA {rva:#x} is not in .text")
    if not in_text(f.entry):
        problems.append(f"entry point {f.entry:#x} is not in .text")

    dlls = [d.upper() for d, _ in f.imports]
    if len(set(dlls)) != len(dlls):
        problems.append(f"a library is imported from twice: {dlls}")
    for dll, entries in f.imports:
        allowed = ALLOWED_IMPORTS.get(dll.upper())
        if allowed is None:
            problems.append(f"import from {dll}, which is not allowed")
            continue
        if not entries:
            problems.append(f"import descriptor for {dll} with no entries")
        for ordinal, name in entries:
            if ordinal is None:
                problems.append(f"import of {dll} by name {name}: only ordinals are allowed")
            elif ordinal not in allowed:
                problems.append(f"import of {dll} ordinal {ordinal}, which is not allowed")

    if not f.relocations:
        problems.append("no base relocations")
    for rva, kind in f.relocations:
        if kind != "HIGHLOW":
            problems.append(f"base relocation of type {kind} at {rva:#x}")
            continue
        holder = [s for s in f.sections if s[1] <= rva and rva + 4 <= s[1] + min(s[2], s[4])]
        if not holder:
            problems.append(f"base relocation at {rva:#x} outside the sections' data")
            continue
        _, srva, _, offset, _ = holder[0]
        (word,) = struct.unpack_from("<I", data, offset + rva - srva)
        if not f.image_base <= word < f.image_base + f.size_of_image:
            problems.append(f"relocated word at {rva:#x} holds {word:#x}, outside the image")
    return problems


def main(argv):
    if len(argv) < 3 or argv[1] not in ("pefile", "llvm-readobj") or (argv[1] == "llvm-readobj") != (len(argv) == 4):
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[2]
    facts = read_with_pefile(path) if argv[1] == "pefile" else read_with_llvm_readobj(path, argv[3])
    with open(path, "rb") as fh:
        data = fh.read()
    problems = check(facts, data)
    for p in problems:
        print(f"{path}: {p}")
    print(f"{argv[1]}: {len(facts.exports)} exports, {sum(len(e) for _, e in facts.imports)} imports, "
          f"{len(facts.relocations)} base relocations, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

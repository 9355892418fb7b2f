"""Checks a built Korvel DLL with an independent PE reader.

    check_dll.py pefile DLL
    check_dll.py llvm-readobj DLL LLVM_READOBJ
    check_dll.py agree IMAGE LLVM_READOBJ [OBJDUMP]

Each reader gives the same plain facts (headers, sections, exports, imports,
base relocations, the exception directory); the same checks then run on
them, so the two readers confirm each other. "agree" reads an image (a DLL
or KorvelCtl.exe) with both and compares what they read of the sections,
imports, relocations and exception entries, and all of these also with a
GNU objdump built for arm-wince-pe when one is given. Prints one line per
problem and exits 1 if there was any.

What objdump prints is read as it is, with two gaps filled: -p prints the
Windows CE ARM function table in the 5-word layout of other targets, so the
exception entries are taken from its dump of the section's contents (-s);
and -h gives a section's size as the part of it that the file holds, so that
is what is compared. Imports by name are read as objdump decodes them, which
it does only for hint/name entries in the import directory's section (it
prints "<corrupt: RVA>" for any other, which is refused as not understood).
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
DIR_EXCEPTION = 3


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
        self.hints = {}     # (DLL in upper case, name): hint of each import by name
        self.relocations = []  # (rva, type name)
        self.exception_dir = (0, 0)  # (rva, size)
        self.exceptions = []  # (Begin Address, second word)
        self.import_slots = []  # (dll, slot rva)


def entries_from_bytes(data):
    return [struct.unpack_from("<II", data, i) for i in range(0, len(data) - len(data) % 8, 8)]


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
    for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        f.import_slots += [(d.dll.decode(), i.address - opt.ImageBase) for i in d.imports]
        f.hints.update({(d.dll.decode().upper(), i.name.decode()): i.hint for i in d.imports if i.name})
    # pefile decodes the exception directory of x64 images only: the entries from its bytes.
    exc = opt.DATA_DIRECTORY[DIR_EXCEPTION]
    f.exception_dir = (exc.VirtualAddress, exc.Size)
    if exc.Size:
        f.exceptions = entries_from_bytes(pe.get_data(exc.VirtualAddress, exc.Size))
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
        iat = int(re.search(r"ImportAddressTableRVA: (0x[0-9A-F]+)", m.group(2)).group(1), 16)
        slots = len(re.findall(r"Symbol: ", m.group(2)))
        f.import_slots += [(m.group(1), iat + 4 * j) for j in range(slots)]
        entries = []
        for s in re.finditer(r"Symbol: (\S*) \((\d+)\)", m.group(2)):
            # By ordinal: no name and the ordinal in brackets; by name: the name and its hint.
            entries.append((None, s.group(1)) if s.group(1) else (int(s.group(2)), None))
            if s.group(1):
                f.hints[(m.group(1).upper(), s.group(1))] = int(s.group(2))
        f.imports.append((m.group(1), entries))
    for m in re.finditer(r"Entry \{\s*Type: (\w+)\s*Address: (0x[0-9A-F]+)", text):
        if m.group(1) != "ABSOLUTE":
            f.relocations.append((int(m.group(2), 16), m.group(1)))
    # llvm-readobj's --unwind knows no Windows CE ARM: the entries from a hex dump of their section.
    f.exception_dir = (field("ExceptionTableRVA"), field("ExceptionTableSize"))
    if f.exception_dir[1]:
        f.exceptions = entries_from_bytes(hex_dump([tool, "--hex-dump=" + section_of(f, f.exception_dir[0]), path],
                                                   r"^0x([0-9a-f]+) ((?:[0-9a-f]{8} ?){1,4})", f))
    return f


def relocated_words(f, data):
    """The word at each HIGHLOW base relocation that lies inside the sections' data, by RVA."""
    words = {}
    for rva, kind in f.relocations:
        holder = [s for s in f.sections if s[1] <= rva and rva + 4 <= s[1] + min(s[2], s[4])]
        if kind == "HIGHLOW" and holder:
            _, srva, _, offset, _ = holder[0]
            words[rva] = struct.unpack_from("<I", data, offset + rva - srva)[0]
    return words


def section_of(f, rva):
    for name, srva, size, _, _ in f.sections:
        if srva <= rva < srva + size:
            return name
    raise SystemExit(f"no section holds RVA {rva:#x}")


def hex_dump(command, line_pattern, f):
    """The bytes of the exception directory from a hex dump whose lines start with a VA and hex words."""
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    data = {}
    for m in re.finditer(line_pattern, text, re.M):
        address = int(m.group(1), 16) - f.image_base
        for k, word in enumerate(m.group(2).split()):
            for b, byte in enumerate(bytes.fromhex(word)):
                data[address + 4 * k + b] = byte
    rva, size = f.exception_dir
    if any(rva + i not in data for i in range(size)):
        raise SystemExit(f"{command[0]} dumped less than the exception directory")
    return bytes(data[rva + i] for i in range(size))


def objdump_contents(path, tool, image_base):
    """Every byte of the sections' contents that objdump -s dumps, by RVA."""
    text = subprocess.run([tool, "-s", path], check=True, capture_output=True, text=True).stdout
    data = {}
    for line in text.splitlines():
        m = re.match(r" ([0-9a-f]+) ", line)
        if not m:
            continue
        # 16 bytes in groups of 4, 35 columns wide, then the bytes as text.
        for k, byte in enumerate(bytes.fromhex(line[m.end():m.end() + 35].replace(" ", ""))):
            data[int(m.group(1), 16) - image_base + k] = byte
    return data


def read_with_objdump(path, tool):
    """Sections, imports, base relocations and exception entries as GNU objdump for arm-wince-pe reads them."""
    text = subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True).stdout
    f = Facts()
    m = re.search(r"^ImageBase\s+([0-9a-f]+)$", text, re.M)
    if not m:
        raise SystemExit("objdump printed no ImageBase")
    f.image_base = int(m.group(1), 16)
    contents = objdump_contents(path, tool, f.image_base)

    def rva_bytes(rva, size, what):
        if any(rva + i not in contents for i in range(size)):
            raise SystemExit(f"objdump dumped no {what} at RVA {rva:#x}")
        return bytes(contents[rva + i] for i in range(size))

    headers = subprocess.run([tool, "-h", path], check=True, capture_output=True, text=True).stdout
    for m in re.finditer(r"^\s*\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+$",
                         headers, re.M):
        f.sections.append((m.group(1), int(m.group(3), 16) - f.image_base, int(m.group(2), 16),
                           int(m.group(4), 16)))

    # Each import descriptor (its address table's RVA last), its library, then one line per entry.
    tables = text.split("The Import Tables", 1)
    descriptor = re.compile(r"^ [0-9a-f]{8}\t[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} ([0-9a-f]{8})$")
    dll, first_thunk = None, None
    for line in tables[1].splitlines() if len(tables) == 2 else []:
        if not line.strip():
            dll = None
            continue
        if line.startswith(("PE File", "There is", "The ")):
            break
        m = descriptor.match(line)
        if m:
            first_thunk = int(m.group(1), 16)
            continue
        m = re.match(r"^\tDLL Name: (\S+)$", line)
        if m:
            dll = m.group(1)
            f.imports.append((dll, []))
            continue
        if dll is None or line.startswith("\tvma:"):
            continue
        m = re.match(r"^\t([0-9a-f]+)\t +(\d+)  (\S+)$", line)
        if not m:
            raise SystemExit(f"objdump printed an import entry of {dll} that is not understood: {line!r}")
        entry = int(m.group(1), 16)
        f.imports[-1][1].append((entry & 0xFFFF, None) if entry & 0x80000000 else (None, m.group(3)))
        f.import_slots.append((dll, first_thunk + 4 * (len(f.imports[-1][1]) - 1)))

    for m in re.finditer(r"^\treloc +\d+ offset +[0-9a-f]+ \[([0-9a-f]+)\] (\w+)$", text, re.M):
        if m.group(2) != "ABSOLUTE":
            f.relocations.append((int(m.group(1), 16), m.group(2)))

    m = re.search(r"^Entry 3 ([0-9a-f]+) ([0-9a-f]+) Exception Directory", text, re.M)
    if not m:
        raise SystemExit("objdump printed no exception directory")
    f.exception_dir = (int(m.group(1), 16), int(m.group(2), 16))
    if f.exception_dir[1]:
        f.exceptions = entries_from_bytes(rva_bytes(*f.exception_dir, "exception directory"))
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

    # Every import slot is used by the code: an address word, relocated, holds it;
    # and every relocated word that points at the slots points at one.
    relocated = relocated_words(f, data)
    slots = {rva for _, rva in f.import_slots}
    iat = [s for s in f.sections if any(s[1] <= rva < s[1] + s[2] for rva in slots)]
    pointers = {w - f.image_base for rva, w in relocated.items() if not (iat and iat[0][1] <= rva < iat[0][1] + iat[0][2])}
    for dll, rva in f.import_slots:
        if rva not in pointers:
            problems.append(f"import slot of {dll} at {rva:#x} is not used by the code")
    if iat:
        for target in sorted(pointers):
            if iat[0][1] <= target < iat[0][1] + iat[0][2] and target not in slots:
                problems.append(f"an address word points into {iat[0][0]} at {target:#x}, at no import slot")

    # The exception directory: one entry per function of .text, ascending, the
    # functions tiling .text but for zero words of alignment padding between
    # two of them, each Begin Address relocated.
    exc_rva, exc_size = f.exception_dir
    if not exc_size or exc_size % 8 or len(f.exceptions) != exc_size // 8:
        problems.append(f"exception directory of {exc_size} bytes: not a whole number of entries")
    text_offset = text[0][3]
    at = text_rva
    f.padding = 0
    for i, (begin, word) in enumerate(f.exceptions):
        prolog, length, arm, handler = word & 0xFF, (word >> 8) & 0x3FFFFF, (word >> 30) & 1, word >> 31
        gap = data[text_offset + at - text_rva:text_offset + begin - f.image_base - text_rva]
        if begin - f.image_base < at or (i == 0 and gap) or len(gap) % 4 or any(gap):
            problems.append(f"exception entry {i} begins at {begin:#x}, not where the one before ends ({at:#x}) "
                            "or after zero padding")
        f.padding += len(gap)
        if not arm or handler or not length or prolog > length:
            problems.append(f"exception entry {i} at {begin:#x}: word {word:#010x} is not ARM code without a handler")
        if relocated.get(exc_rva + 8 * i) != begin:
            problems.append(f"exception entry {i}: its Begin Address has no base relocation")
        at = begin - f.image_base + 4 * length
    if at != text_rva + text_size:
        problems.append(f"the exception entries end at {at:#x}, .text at {text_rva + text_size:#x}")

    if not f.relocations:
        problems.append("no base relocations")
    for rva, kind in f.relocations:
        if kind != "HIGHLOW":
            problems.append(f"base relocation of type {kind} at {rva:#x}")
            continue
        if rva not in relocated:
            problems.append(f"base relocation at {rva:#x} outside the sections' data")
            continue
        word = relocated[rva]
        if not f.image_base <= word < f.image_base + f.size_of_image:
            problems.append(f"relocated word at {rva:#x} holds {word:#x}, outside the image")
    return problems


def first_difference(ours, theirs):
    """The first item in which two lists differ, or the two values."""
    if isinstance(ours, list) and isinstance(theirs, list):
        for i, (x, y) in enumerate(zip(ours, theirs)):
            if x != y:
                return f"item {i}: {x!r} and {y!r}"
        return f"{len(ours)} items and {len(theirs)}"
    return f"{ours!r} and {theirs!r}"


def agree(path, llvm_readobj, objdump):
    """What the readers read alike; one line per difference."""
    a = read_with_pefile(path)
    b = read_with_llvm_readobj(path, llvm_readobj)
    problems = []
    compared = ("sections", "imports", "import_slots", "relocations", "exception_dir", "exceptions")
    for what in compared:
        if getattr(a, what) != getattr(b, what):
            problems.append(f"pefile and llvm-readobj read different {what}")
    if not a.exceptions:
        problems.append("no exception entries")
    if not a.imports:
        problems.append("no imports")
    readers = "pefile, llvm-readobj"
    if objdump:
        c = read_with_objdump(path, objdump)
        readers += ", objdump"
        # What the file holds of each section, as objdump gives a section's size.
        a.sections = [(n, rva, min(size, raw) if size else raw, offset) for n, rva, size, offset, raw in a.sections]
        for what in ("image_base",) + compared:
            if getattr(a, what) != getattr(c, what):
                problems.append(f"pefile and objdump read different {what}: "
                                + first_difference(getattr(a, what), getattr(c, what)))
    for p in problems:
        print(f"{path}: {p}")
    print(f"{readers}: {len(a.exceptions)} exception entries, {len(a.import_slots)} import slots, "
          f"{len(a.relocations)} base relocations, {len(problems)} problems")
    return 1 if problems else 0


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "agree":
        return agree(argv[2], argv[3], argv[4] if len(argv) == 5 else None)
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
          f"{len(facts.relocations)} base relocations, {getattr(facts, 'padding', 0)} bytes of padding between "
          f"functions, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

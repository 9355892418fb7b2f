"""Checks the import library Korvel.lib against the built DLL, read by one
of two readers.

    check_lib.py python LIB DLL
    check_lib.py objdump LIB DLL OBJDUMP
    check_lib.py link LIB DLL AS LD WORK_DIR

`python` reads the archive and its COFF members itself (and the archive's
symbol index, which the linkers search); `objdump` takes every member apart
with GNU objdump for arm-wince-pe. Both give the same description of each
member (machine, sections with contents and relocations, symbols), on which
the same checks run:

- every member is for the Windows CE ARM machine (0x1C0 or 0x1C2);
- each export of the DLL (read with pefile) has one member that defines
  NAME in .text, a stub whose relocation goes to the member's own slot, and
  __imp_NAME in .idata$5, the slot; the slot and the lookup entry (.idata$4)
  are relocated to the member's hint/name entry (.idata$6), so the export is
  imported by name, and that entry holds NAME with a hint that is NAME's
  index in the DLL's name table, or 0;
- each such member reaches, through .idata$7, the import descriptor
  (.idata$2) of the head member, whose name field leads to the DLL's name,
  which must be the name the DLL gives itself;
- no member defines any other external symbol.

`link` links a program that calls every export through its stub and loads
every slot with GNU as and ld for arm-wince-pe, and reads the program's
import directory with pefile: Korvel.dll, each export once, by name, with
its index in the DLL's name table (or 0) as the hint.
"""

import os
import re
import struct
import subprocess
import sys

MACHINES = {0x1C0: "ARM", 0x1C2: "Thumb"}
REL_ARM_ADDR32, REL_ARM_ADDR32NB = 1, 2
# GNU objdump's names of the two relocation types, as for the COFF numbers above.
OBJDUMP_RELOCS = {"ARM_32": REL_ARM_ADDR32, "ARM_RVA32": REL_ARM_ADDR32NB}
# BFD's name for COFF objects of machine 0x1C0 and 0x1C2 with the Windows CE flavour.
OBJDUMP_FORMAT = "pe-arm-wince-little"


class Member:
    def __init__(self, name):
        self.name = name
        self.machine = None  # a COFF machine number, or the format objdump names
        self.sections = {}  # name -> {"data": bytes, "relocs": [(offset, type, symbol)]}
        self.symbols = []  # (name, section name or None when undefined, value, external)


def fail(message):
    raise SystemExit(message)


# --- The archive and COFF, read here -------------------------------------------------

def archive_members(data, path):
    """[(name, body)] of the object members, and the symbol index as {symbol: member name}."""
    if not data.startswith(b"!<arch>\n"):
        fail(f"{path}: not an archive")
    members, index_offsets, long_names, at = [], None, b"", 8
    by_offset = {}
    while at < len(data):
        if at + 60 > len(data):
            fail(f"{path}: member header at {at} runs past the end")
        header = data[at:at + 60]
        if header[58:60] != b"`\n":
            fail(f"{path}: member header at {at} does not end in `\\n")
        raw_name = header[0:16].decode("ascii").rstrip()
        size = int(header[48:58].decode("ascii").strip())
        body = data[at + 60:at + 60 + size]
        if len(body) != size:
            fail(f"{path}: member at {at} runs past the end")
        if raw_name == "/" and index_offsets is None:
            count = struct.unpack_from(">I", body, 0)[0]
            offsets = struct.unpack_from(f">{count}I", body, 4)
            names = body[4 + 4 * count:].split(b"\0")[:count]
            index_offsets = {n.decode("ascii"): o for n, o in zip(names, offsets)}
        elif raw_name == "/":
            pass  # the second linker member of Microsoft's format, if any
        elif raw_name == "//":
            long_names = body
        else:
            if re.fullmatch(r"/[0-9]+", raw_name):
                start = int(raw_name[1:])
                end = min(i for i in (long_names.find(b"/\n", start), long_names.find(b"\0", start)) if i >= 0)
                name = long_names[start:end].decode("ascii")
            else:
                name = raw_name.rstrip("/")
            members.append((name, body))
            by_offset[at] = name
        at += 60 + size + (size & 1)
    if index_offsets is None:
        fail(f"{path}: no symbol index, which the linkers search")
    index = {}
    for symbol, offset in index_offsets.items():
        if offset not in by_offset:
            fail(f"{path}: the symbol index sends {symbol} to {offset:#x}, where no member starts")
        index[symbol] = by_offset[offset]
    return members, index


def coff_member(name, body):
    """A Member from a COFF object's bytes."""
    m = Member(name)
    if len(body) < 20:
        fail(f"{name}: shorter than a COFF header")
    if struct.unpack_from("<HH", body, 0) == (0, 0xFFFF):
        # The short import form of Microsoft's format: a machine, no sections.
        m.machine = struct.unpack_from("<H", body, 6)[0]
        return m
    machine, nsections, _, symtab, nsymbols, optional, _ = struct.unpack_from("<HHIIIHH", body, 0)
    m.machine = machine
    strings_at = symtab + 18 * nsymbols

    def text(raw):
        if raw[:4] == b"\0\0\0\0":
            offset = struct.unpack_from("<I", raw, 4)[0]
            return body[strings_at + offset:body.index(b"\0", strings_at + offset)].decode("ascii")
        return raw.rstrip(b"\0").decode("ascii")

    symbols = {}
    i = 0
    while i < nsymbols:
        raw = body[symtab + 18 * i:symtab + 18 * i + 18]
        value, section, _, storage, aux = struct.unpack_from("<IhHBB", raw, 8)
        symbols[i] = (text(raw[:8]), section, value, storage)
        i += 1 + aux
    section_names = {}
    headers = []
    for s in range(nsections):
        at = 20 + optional + 40 * s
        sname = text(body[at:at + 8])
        _, _, raw_size, raw_at, relocs_at, _, nrelocs, _, _ = struct.unpack_from("<IIIIIIHHI", body, at + 8)
        section_names[s + 1] = sname
        headers.append((sname, raw_size, raw_at, relocs_at, nrelocs))
    for sname, raw_size, raw_at, relocs_at, nrelocs in headers:
        relocs = []
        for r in range(nrelocs):
            offset, symbol, kind = struct.unpack_from("<IIH", body, relocs_at + 10 * r)
            relocs.append((offset, kind, symbols[symbol][0]))
        m.sections[sname] = {"data": body[raw_at:raw_at + raw_size] if raw_at else b"", "relocs": relocs}
    for sname, section, value, storage in symbols.values():
        m.symbols.append((sname, section_names.get(section), value, storage == 2))
    return m


def read_python(path):
    with open(path, "rb") as fh:
        data = fh.read()
    try:
        members, index = archive_members(data, path)
    except (struct.error, IndexError, ValueError, UnicodeDecodeError) as e:
        fail(f"{path}: not an archive as the linkers read it: {e!r}")
    try:
        return [coff_member(name, body) for name, body in members], index
    except (struct.error, IndexError, ValueError, KeyError, UnicodeDecodeError) as e:
        fail(f"{path}: a member cannot be read as COFF: {e!r}")


# --- The same, read by GNU objdump ---------------------------------------------------

def read_objdump(path, objdump):
    run = subprocess.run([objdump, "-h", "-r", "-t", "-s", path], capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"{path}: {objdump} cannot read it: {run.stderr.strip()}")
    out = run.stdout
    members, m, numbers, section = [], None, {}, None
    mode = None
    for line in out.splitlines():
        head = re.match(r"^(\S+):\s+file format (\S+)$", line)
        if head and head.group(1) != path:
            m = Member(head.group(1))
            m.machine = head.group(2)
            members.append(m)
            numbers, mode = {}, None
            continue
        if m is None or not line.strip():
            continue
        if line.startswith("Sections:"):
            mode = "sections"
        elif line.startswith("SYMBOL TABLE:"):
            mode = "symbols"
        elif line.startswith("RELOCATION RECORDS FOR ["):
            mode, section = "relocs", line[len("RELOCATION RECORDS FOR ["):-2]
        elif line.startswith("Contents of section "):
            mode, section = "contents", line[len("Contents of section "):-1]
        elif mode == "sections":
            row = re.match(r"^\s+(\d+) (\S+)\s+([0-9a-f]{8}) ", line)
            if row:
                numbers[int(row.group(1)) + 1] = row.group(2)
                m.sections[row.group(2)] = {"data": b"", "relocs": []}
        elif mode == "symbols":
            row = re.match(r"^\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl 0x[0-9a-f]+\)\(ty\s+[0-9a-f]+\)\(scl\s+(\d+)\) "
                           r"\(nx \d+\) 0x([0-9a-f]+) (\S+)$", line)
            if row:
                m.symbols.append((row.group(4), numbers.get(int(row.group(1))), int(row.group(3), 16),
                                  row.group(2) == "2"))
        elif mode == "relocs":
            row = re.match(r"^([0-9a-f]{8}) (\S+)\s+(\S+)$", line)
            if row:
                kind = OBJDUMP_RELOCS.get(row.group(2), row.group(2))
                m.sections[section]["relocs"].append((int(row.group(1), 16), kind, row.group(3)))
        elif mode == "contents":
            row = re.match(r"^ ([0-9a-f]{4,}) ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if row:
                m.sections[section]["data"] += bytes.fromhex(row.group(2).replace(" ", ""))
    return members


# --- The checks ------------------------------------------------------------------------

def defined(members):
    """{external symbol: (member, section, value)}, with a problem for each one defined twice."""
    table, problems = {}, []
    for m in members:
        for name, section, value, external in m.symbols:
            if external and section is not None:
                if name in table:
                    problems.append(f"{name} is defined by {table[name][0].name} and {m.name}")
                table[name] = (m, section, value)
    return table, problems


def relocs_to(member, section):
    return member.sections.get(section, {"relocs": []})["relocs"]


def dll_name_of(head_symbol, table):
    """The DLL name that the import descriptor at head_symbol names, or a problem."""
    if head_symbol not in table:
        return None, f"{head_symbol} is defined by no member"
    head, section, _ = table[head_symbol]
    if section != ".idata$2" or len(head.sections[section]["data"]) != 20:
        return None, f"{head_symbol} is no import descriptor (.idata$2 of 20 bytes) in {head.name}"
    name_relocs = [r for r in relocs_to(head, ".idata$2") if r[0] == 12]
    if len(name_relocs) != 1 or name_relocs[0][1] != REL_ARM_ADDR32NB:
        return None, f"the import descriptor in {head.name} has no relocated name field: {name_relocs}"
    iname = name_relocs[0][2]
    if iname not in table:
        return None, f"the DLL name {iname} is defined by no member"
    owner, section, value = table[iname]
    data = owner.sections[section]["data"]
    end = data.find(b"\0", value)
    if end < 0:
        return None, f"the DLL name in {owner.name} has no terminating zero"
    return data[value:end].decode("ascii", "replace"), None


def check(members, dll_name, names):
    problems = []
    for m in members:
        if m.machine not in MACHINES and m.machine != OBJDUMP_FORMAT:
            problems.append(f"{m.name}: machine {m.machine}, not the Windows CE ARM one (0x1C0 or 0x1C2)")
    table, twice = defined(members)
    problems += twice
    expected = set()
    for index, name in enumerate(names):
        expected |= {name, "__imp_" + name}
        if name not in table or "__imp_" + name not in table:
            problems.append(f"{name}: no member defines both {name} and __imp_{name}")
            continue
        m, section, _ = table[name]
        if table["__imp_" + name][0] is not m:
            problems.append(f"{name} and __imp_{name} are defined by different members")
            continue
        if section != ".text" or table["__imp_" + name][1] != ".idata$5":
            problems.append(f"{m.name}: {name} in {section}, __imp_{name} in {table['__imp_' + name][1]}")
        if not any(r[2] == ".idata$5" for r in relocs_to(m, ".text")):
            problems.append(f"{m.name}: the stub {name} does not go through the slot: {relocs_to(m, '.text')}")
        for table_section in (".idata$4", ".idata$5"):
            data = m.sections.get(table_section, {"data": b""})["data"]
            relocs = relocs_to(m, table_section)
            if data != b"\0" * 4 or relocs != [(0, REL_ARM_ADDR32NB, ".idata$6")]:
                problems.append(f"{m.name}: {table_section} is {data.hex()} with {relocs}, "
                                "not the address of the hint/name entry")
        entry = m.sections.get(".idata$6", {"data": b""})["data"]
        hint = struct.unpack_from("<H", entry, 0)[0] if len(entry) >= 2 else None
        text = entry[2:].split(b"\0")[0].decode("ascii", "replace")
        if text != name:
            problems.append(f"{m.name}: the hint/name entry names {text!r}, not {name}")
        if hint not in (index, 0):
            problems.append(f"{m.name}: hint {hint} for {name}, which is entry {index} of the DLL's name table")
        heads = [r[2] for r in relocs_to(m, ".idata$7") if r[1] == REL_ARM_ADDR32NB]
        if len(heads) != 1:
            problems.append(f"{m.name}: .idata$7 does not lead to one import descriptor: {relocs_to(m, '.idata$7')}")
            continue
        expected.add(heads[0])
        found, problem = dll_name_of(heads[0], table)
        if problem:
            problems.append(f"{m.name}: {problem}")
        else:
            if found != dll_name:
                problems.append(f"{m.name}: imports {name} from {found!r}, not {dll_name!r}")
            head = table[heads[0]][0]
            expected.add([r for r in relocs_to(head, ".idata$2") if r[0] == 12][0][2])
    others = sorted(set(table) - expected)
    if others:
        problems.append(f"other external symbols: {others}")
    return problems


def dll_names(path):
    """The DLL's own name and its export name table, in the order it lists it (the order a hint indexes)."""
    import pefile

    pe = pefile.PE(path)
    directory = pe.DIRECTORY_ENTRY_EXPORT
    table = directory.struct.AddressOfNames
    names = [pe.get_string_at_rva(pe.get_dword_at_rva(table + 4 * i)).decode("ascii")
             for i in range(directory.struct.NumberOfNames)]
    return directory.name.decode(), names


def check_link(lib, dll_name, names, assembler, linker, work):
    """Links a program against the library; the problems of its import directory."""
    import pefile

    os.makedirs(work, exist_ok=True)
    source, obj, exe = (os.path.join(work, f) for f in ("program.s", "program.o", "program.exe"))
    lines = ["\t.text", "\t.global WinMain", "WinMain:"]
    lines += [f"\tbl {name}" for name in names]
    lines += [f"\tldr r0, ={'__imp_' + name}" for name in names]
    lines += ["\tmov pc, lr", ""]
    with open(source, "w", encoding="ascii") as fh:
        fh.write("\n".join(lines))
    for step in ([assembler, source, "-o", obj],
                 [linker, "--subsystem", "wince", "-e", "WinMain", "-o", exe, obj, lib]):
        run = subprocess.run(step, capture_output=True, text=True)
        if run.returncode != 0:
            return [f"{' '.join(step)} gave exit status {run.returncode}: {run.stderr.strip()}"]
    pe = pefile.PE(exe)
    found = [(e.dll.decode(), [(i.name.decode() if i.name else i.ordinal, i.hint) for i in e.imports])
             for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    problems = []
    if pe.FILE_HEADER.Machine not in MACHINES:
        problems.append(f"the linked program is for machine {pe.FILE_HEADER.Machine:#x}")
    if [dll for dll, _ in found] != [dll_name] or sorted(n for n, _ in found[0][1]) != sorted(names):
        problems.append(f"the linked program imports {found}, not each of {names} from {dll_name} once")
    else:
        problems += [f"the linked program imports {name} with hint {hint}, not its index {names.index(name)} (or 0)"
                     for name, hint in found[0][1] if hint not in (names.index(name), 0)]
    return problems


def main(argv):
    counts = {"python": 4, "objdump": 5, "link": 7}
    if len(argv) < 2 or counts.get(argv[1]) != len(argv):
        print(__doc__, file=sys.stderr)
        return 2
    reader, lib, dll = argv[1:4]
    dll_name, names = dll_names(dll)
    problems = []
    if reader == "link":
        problems = check_link(lib, dll_name, names, *argv[4:7])
        for p in problems:
            print(f"{lib} ({reader}): {p}")
        print(f"{lib} ({reader}): a program linked with it imports {len(names)} exports of {dll_name}, "
              f"{len(problems)} problems")
        return 1 if problems else 0
    if reader == "python":
        members, index = read_python(lib)
        for name in names:
            for symbol in (name, "__imp_" + name):
                owner = next((m.name for m in members
                              if any(s[0] == symbol and s[1] and s[3] for s in m.symbols)), None)
                if index.get(symbol) != owner or owner is None:
                    problems.append(f"the symbol index sends {symbol} to {index.get(symbol)}, "
                                    f"but {owner} defines it")
    else:
        members = read_objdump(lib, argv[4])
    problems += check(members, dll_name, names)
    for p in problems:
        print(f"{lib} ({reader}): {p}")
    print(f"{lib} ({reader}): {len(members)} members, {len(names)} exports of {dll_name}, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

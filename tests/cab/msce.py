"""A reader of the control file (.000) of a Windows CE installation cabinet.

Written from the published description of the format, apart from the writer
(tools/cab): a fixed 100-byte header that gives the count and offset of each
section and the offset and length of the APPNAME, PROVIDER and UNSUPPORTED
strings, then those strings and sections. read() checks that every offset and
length lies inside the file, that each string ends with its zero where its
length says, that every id a section refers to exists, and that the parts of
the file cover it exactly once (nothing overlaps, no byte is left over);
anything else raises FormatError.
"""

import struct


class FormatError(Exception):
    pass


HEADER = struct.Struct("<4s11I6H6I6H2H")
assert HEADER.size == 100


def _text(data, offset, length, what):
    if length == 0 or offset + length > len(data):
        raise FormatError(f"{what}: {length} bytes at {offset} do not fit in {len(data)}")
    raw = data[offset:offset + length]
    if raw[-1] != 0 or 0 in raw[:-1]:
        raise FormatError(f"{what}: not one zero-terminated string of {length} bytes")
    if any(b < 0x20 or b > 0x7E for b in raw[:-1]):
        raise FormatError(f"{what}: not printable ASCII")
    return raw[:-1].decode("ascii")


class _Cursor:
    def __init__(self, data, offset, what, used):
        if offset > len(data):
            raise FormatError(f"{what} at {offset} starts past the end")
        self.data, self.offset, self.what, self.used = data, offset, what, used

    def take(self, size):
        if self.offset + size > len(self.data):
            raise FormatError(f"{self.what}: entry runs past the end of the file")
        start = self.offset
        for i in range(start, start + size):
            if self.used[i]:
                raise FormatError(f"{self.what}: byte {i} belongs to another part too")
            self.used[i] = True
        self.offset += size
        return self.data[start:start + size]

    def u16(self, count=1):
        values = struct.unpack(f"<{count}H", self.take(2 * count))
        return values if count > 1 else values[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def ids(self):
        length = self.u16()
        if length < 2 or length % 2:
            raise FormatError(f"{self.what}: id list of {length} bytes")
        values = struct.unpack(f"<{length // 2}H", self.take(length))
        if values[-1] != 0 or 0 in values[:-1]:
            raise FormatError(f"{self.what}: id list {values} not ended by its only 0")
        return list(values[:-1])


def read(data):
    """The control file as a dict of its header fields and sections."""
    if len(data) < HEADER.size:
        raise FormatError(f"{len(data)} bytes: shorter than the header")
    (signature, unknown4, length, unknown12, unknown16, arch, min_major, min_minor, max_major, max_minor,
     min_build, max_build, n_strings, n_dirs, n_files, n_hives, n_keys, n_links,
     o_strings, o_dirs, o_files, o_hives, o_keys, o_links,
     o_app, l_app, o_provider, l_provider, o_unsupported, l_unsupported, unknown96, unknown98) = HEADER.unpack_from(data)
    if signature != b"MSCE":
        raise FormatError(f"signature {signature!r}")
    if length != len(data):
        raise FormatError(f"header gives the length {length}, the file has {len(data)} bytes")
    used = [True] * HEADER.size + [False] * (len(data) - HEADER.size)
    doc = {
        "unknown4": unknown4, "unknown12": unknown12, "unknown16": unknown16, "unknown96": unknown96,
        "unknown98": unknown98, "architecture": arch, "version_min": (min_major, min_minor),
        "version_max": (max_major, max_minor), "build_min": min_build, "build_max": max_build,
        "offsets": {"strings": o_strings, "dirs": o_dirs, "files": o_files, "reghives": o_hives,
                    "regkeys": o_keys, "links": o_links},
    }

    def string(offset, length, what):
        value = _text(data, offset, length, what)
        _Cursor(data, offset, what, used).take(length)
        return value

    doc["appname"] = string(o_app, l_app, "APPNAME")
    doc["provider"] = string(o_provider, l_provider, "PROVIDER")
    if l_unsupported:
        doc["unsupported"] = string(o_unsupported, l_unsupported, "UNSUPPORTED")
    elif o_unsupported:
        raise FormatError(f"UNSUPPORTED: offset {o_unsupported} with length 0")
    else:
        doc["unsupported"] = None

    c = _Cursor(data, o_strings, "STRINGS", used)
    strings = {}
    for _ in range(n_strings):
        sid, slen = c.u16(2)
        start = c.offset
        c.take(slen)
        if sid == 0 or sid in strings:
            raise FormatError(f"STRINGS: id {sid} is 0 or given twice")
        strings[sid] = _text(data, start, slen, f"string {sid}")
    doc["strings"] = strings

    def names(ids, what):
        for i in ids:
            if i not in strings:
                raise FormatError(f"{what}: string id {i} is not in STRINGS")
        return [strings[i] for i in ids]

    c = _Cursor(data, o_dirs, "DIRS", used)
    dirs = {}
    for _ in range(n_dirs):
        did = c.u16()
        if did == 0 or did in dirs:
            raise FormatError(f"DIRS: id {did} is 0 or given twice")
        dirs[did] = "\\".join(names(c.ids(), f"dir {did}"))
    doc["dirs"] = dirs

    c = _Cursor(data, o_files, "FILES", used)
    files = {}
    for _ in range(n_files):
        fid, did, unknown = c.u16(3)
        flags = c.u32()
        flen = c.u16()
        start = c.offset
        c.take(flen)
        if fid in files or did not in dirs:
            raise FormatError(f"FILES: file {fid} given twice or in unknown dir {did}")
        files[fid] = {"dir": did, "unknown": unknown, "flags": flags, "name": _text(data, start, flen, f"file {fid}")}
    doc["files"] = files

    for count, what in ((n_hives, "REGHIVES"), (n_keys, "REGKEYS")):
        if count:
            raise FormatError(f"{what}: {count} entries (this reader expects none)")

    c = _Cursor(data, o_links, "LINKS", used)
    links = {}
    for _ in range(n_links):
        lid, unknown, base, target, kind = c.u16(5)
        parts = names(c.ids(), f"link {lid}")
        if lid in links or base > 17 or kind not in (0, 1):
            raise FormatError(f"LINKS: link {lid} given twice, base {base} or type {kind}")
        if (kind == 1 and target not in files) or (kind == 0 and target != 0 and target not in dirs):
            raise FormatError(f"LINKS: link {lid} points to unknown {'file' if kind else 'dir'} {target}")
        links[lid] = {"unknown": unknown, "base": base, "target": target, "type": kind, "name": "\\".join(parts)}
    doc["links"] = links

    left = [i for i, u in enumerate(used) if not u]
    if left:
        raise FormatError(f"{len(left)} bytes belong to no part, the first at {left[0]}")
    return doc

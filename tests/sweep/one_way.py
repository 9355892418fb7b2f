#!/usr/bin/env python3
"""No host program opens, reads or writes a file but through tools/files.

Scans the sources of the host tools for the calls that open a file (streams,
C stdio, POSIX open and its kin, memory maps) outside the files layer and
lists each one found. usage: one_way.py TOOLS_DIR
"""

import os
import re
import sys

LAYER = "files"
# What opens a path: file streams, C stdio, POSIX opening and file-level
# std::filesystem operations that read or write contents.
OPENING = re.compile(
    r"\b(std::)?(i|o)?fstream\b|\bfopen\s*\(|\bfreopen\s*\(|(?<![\w:.>])(open|openat|creat|open64)\s*\(|"
    r"\bmmap\s*\(|\bfs::copy(_file)?\s*\(|\bstd::filesystem::copy(_file)?\s*\(|\bmkstemp|\bmkostemp|"
    r"(?<![\w:.>])(remove|unlink|rename|truncate|mkdir|rmdir)\s*\(|\bfs::create_director(y|ies)\s*\(|\bfs::(remove|remove_all|rename|resize_file)\s*\(|"
    r"\bstd::filesystem::(remove|remove_all|rename|resize_file)\s*\(")


def main():
    tools = sys.argv[1]
    found = []
    for folder, _, files in os.walk(tools):
        if os.path.relpath(folder, tools).split(os.sep)[0] == LAYER:
            continue
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    # A map of no file (address space only) opens nothing.
                    if OPENING.search(code) and "MAP_ANONYMOUS" not in code:
                        found.append(f"{os.path.relpath(path, tools)}:{number}: {line.strip()}")
    for line in found:
        print(line)
    print(f"{len(found)} file operations outside tools/{LAYER}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

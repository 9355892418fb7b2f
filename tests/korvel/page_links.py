"""Checks the links of the README and of every page under docs/: each link or
picture that is not a web address names a file of the sources, relative to
the page, and each #anchor a heading of the page it points to (as the
heading's anchor is made: lower case, punctuation dropped, blanks as -).

    page_links.py SOURCE_DIR
"""

import os
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose(text):
    """The text without fenced blocks, indented blocks and code spans."""
    kept, fenced = [], False
    for line in text.split("\n"):
        if line.strip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        kept.append(re.sub(r"`+[^`]*`+", "", line))
    return "\n".join(kept)


def anchors(text):
    found = set()
    fenced = False
    for line in text.split("\n"):
        if line.strip().startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            title = line.lstrip("#").strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = argv[1]
    pages = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(source, "docs"))
                                   if n.endswith(".md"))
    problems, seen = [], 0
    for page in pages:
        with open(os.path.join(source, page), encoding="utf-8") as fh:
            text = fh.read()
        for target in LINK.findall(prose(text)):
            if re.match(r"[a-z]+:", target):
                continue
            seen += 1
            path, _, anchor = target.partition("#")
            file = os.path.normpath(os.path.join(source, os.path.dirname(page), path)) if path else \
                os.path.join(source, page)
            if not os.path.exists(file):
                problems.append(f"{page}: the link {target} names no file")
            elif anchor:
                with open(file, encoding="utf-8") as fh:
                    if anchor not in anchors(fh.read()):
                        problems.append(f"{page}: the link {target} names no heading of {path or page}")
    for p in problems:
        print(p)
    print(f"{len(pages)} pages, {seen} links, {len(problems)} problems")
    return 1 if problems or seen == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Writes the commands that a page shows, as a reader pastes them, into a
shell script.

    page_commands.py PAGE SCRIPT SESSIONS_DIR

The commands are the ```sh blocks between the page's markers (a line that
begins `<!-- walkthrough`, and one that begins `<!-- end of walkthrough`;
a page may have several such parts), in order. A ```sh block followed at
once (blank lines aside) by a plain ``` block is a session: the script runs
the block with its standard output kept, shows it, and fails unless it is
that block, line for line (kept in SESSIONS_DIR/session-N.expected). The
fences' indentation (a block inside a list item) is taken off every line.
Exit status 1 when the page has no such block.
"""

import os
import shlex
import sys


def fence_body(lines, start):
    """The lines of the fenced block whose opening fence is lines[start], without
    the fence's indentation, and the index after its closing fence."""
    indent = lines[start][:len(lines[start]) - len(lines[start].lstrip())]
    body, i = [], start + 1
    while i < len(lines) and lines[i].strip() != "```":
        line = lines[i]
        body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
        i += 1
    if i == len(lines):
        raise ValueError(f"line {start + 1}: the block is not closed")
    return body, i + 1


def blocks(text):
    """[(line number, commands, expected output or None)] of the marked ```sh blocks."""
    lines = text.split("\n")
    found, inside, i = [], False, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- walkthrough"):
            inside = True
        elif line.startswith("<!-- end of walkthrough"):
            inside = False
        elif inside and line.strip().startswith("```"):
            body, after = fence_body(lines, i)
            if line.strip() == "```sh":
                following = after
                while following < len(lines) and not lines[following].strip():
                    following += 1
                output = None
                if following < len(lines) and lines[following].strip() == "```":
                    output, after = fence_body(lines, following)
                found.append((i + 1, body, output))
            i = after
            continue
        i += 1
    return found


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    page, script, sessions = argv[1:]
    with open(page, encoding="utf-8") as fh:
        found = blocks(fh.read())
    if not found:
        print(f"{page}: no ```sh block between the walk-through markers", file=sys.stderr)
        return 1
    name = os.path.basename(page)
    out = []
    for n, (line, commands, output) in enumerate(found, 1):
        out.append(f"# {name}, the block at line {line}")
        if output is None:
            out += commands
            continue
        expected = os.path.join(sessions, f"session-{n}.expected")
        shown = os.path.join(sessions, f"session-{n}.out")
        with open(expected, "w", encoding="utf-8") as fh:
            fh.write("".join(l + "\n" for l in output))
        out.append("{")
        out += commands
        out.append(f"}} >{shlex.quote(shown)}")
        out.append(f"cat {shlex.quote(shown)}")
        message = f"walkthrough: {name}, the block at line {line} does not print the session the page shows"
        out.append(f"diff -u {shlex.quote(expected)} {shlex.quote(shown)} || "
                   f"{{ echo {shlex.quote(message)} >&2; exit 1; }}")
    with open(script, "w", encoding="utf-8") as fh:
        fh.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

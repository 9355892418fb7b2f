"""Holds each program's man page to its own help: every subcommand that the
program's --help lists (and theirs in turn) has a section of its name in the
page's COMMANDS, holding its --help text line for line (lines that name a
default file of the build, which the page gives by name alone, aside).

    man_pages.py MAN_DIR DLL_DIR CATALOG_DIR PROGRAM...

DLL_DIR and CATALOG_DIR: where the build's default DLLs and catalog are.
"""

import os
import re
import subprocess
import sys


def help_text(program, words):
    # At the width the man pages are made with (cmake/ManPageCommands.cmake).
    return subprocess.run([program, *words, "--help"], capture_output=True, text=True, check=True,
                          timeout=60, env=dict(os.environ, COLUMNS="72")).stdout


def listed(text):
    """The subcommands a help text lists under "Subcommands:"."""
    match = re.search(r"\nSubcommands:\n(.*?)(\n\n|\Z)", text, re.S)
    if not match:
        return []
    return [m.group(1) for m in re.finditer(r"^  ([a-z][a-z0-9-]*)(?: |$)", match.group(1), re.M)]


def leaves(program, words=()):
    """[(words, help)] of every subcommand without subcommands of its own."""
    found = []
    for name in listed(help_text(program, list(words))):
        command = (*words, name)
        text = help_text(program, list(command))
        found += leaves(program, command) if listed(text) else [(command, text)]
    return found


def sections(page):
    """{title: text} of the page's .SS sections, with the roff escapes undone."""
    found = {}
    for match in re.finditer(r"^\.SS \"?([^\"\n]*)\"?\n\.nf\n(.*?)^\.fi$", page, re.S | re.M):
        text = match.group(2).replace("\\&", "").replace("\\e", "\\").replace("\\-", "-")
        found[match.group(1)] = text
    return found


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    man, defaults, programs = argv[1], argv[2:4], argv[4:]
    problems, checked = [], 0
    for program in programs:
        name = os.path.basename(program)
        with open(os.path.join(man, f"{name}.1"), encoding="utf-8") as fh:
            shown = sections(fh.read())
        for words, text in leaves(program):
            checked += 1
            title = " ".join(words)
            if title not in shown:
                problems.append(f"{name}.1 has no section for {title}")
                continue
            section = shown[title].split("\n")
            for line in text.replace(program, name).split("\n"):
                if not any(d in line for d in defaults) and line not in section:
                    problems.append(f"{name}.1, {title}: the help's line {line!r} is not there")
    for p in problems:
        print(p)
    print(f"{len(programs)} programs, {checked} subcommands, {len(problems)} problems")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

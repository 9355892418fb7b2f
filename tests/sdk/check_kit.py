"""Builds the example phone programs of the installed reference page from the
install alone, in a folder outside the source tree, and runs them on the
emulated lab phone.

    check_kit.py CMAKE PREFIX [PAGE...]

PREFIX is where check_install.py installed the build. Each further PAGE
(the README) that shows a session of one of them must show the same. The
page's `CMakeLists.txt`, `main.c` (MyProg, C) and `speed.cpp` (MySpeed, C++
with a class, new, floating point and swprintf) are written into a fresh
folder, configured with nothing but CMAKE_PREFIX_PATH=PREFIX and built; each
program must import exactly what it calls (Korvel.dll's exports by name,
COREDLL.dll's functions by ordinal or, without one, by name), and
`korvel run --exe` with the installed lab DLL must show the program's
message box and print the page's session exactly, line for line.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

PAGE = "share/doc/korvel/phone-developers.md"
KORVEL = {"KVL_Init", "KVL_GetCPUSpeed", "KVL_DeInit"}
# (program, source, what the source calls and so all that it may import, its box)
PROGRAMS = [
    ("MyProg", "main.c", {"Korvel.dll": KORVEL, "COREDLL.dll": {56, 858}},
     {"text": "CPU speed: 518.4 MHz", "caption": "MyProg", "style": 0x40}),
    # new and delete come from malloc and free.
    ("MySpeed", "speed.cpp", {"Korvel.dll": KORVEL, "COREDLL.dll": {858, 1018, 1041, "swprintf"}},
     {"text": "CPU speed: 518.4 MHz (27 x 19.2 MHz)", "caption": "MySpeed", "style": 0x40}),
]


def page_files(page):
    """{file name: text} of the code blocks introduced by a line ending in `NAME`:."""
    files, lines = {}, page.splitlines()
    for i, line in enumerate(lines):
        named = re.search(r"`([^`]+)`:$", line)
        if named and i + 2 < len(lines) and not lines[i + 1].strip() and lines[i + 2].startswith("```"):
            end = lines.index("```", i + 3)
            files[named.group(1)] = "\n".join(lines[i + 3:end]) + "\n"
    return files


def page_session(page, program):
    """The lines of the page's session block of the program."""
    block = re.search(r"```\n(" + re.escape(program) + r" started at .*?)```", page, re.S)
    if not block:
        return None
    return block.group(1).splitlines()


def imports(exe):
    import pefile

    pe = pefile.PE(exe)
    found = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        found[entry.dll.decode()] = {i.name.decode() if i.name else i.ordinal for i in entry.imports}
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmake, prefix, others = argv[1], argv[2], argv[3:]
    prefix = os.path.realpath(prefix)
    with open(os.path.join(prefix, PAGE), encoding="utf-8") as fh:
        page = fh.read()
    files = page_files(page)
    sources = ["CMakeLists.txt"] + [source for _, source, _, _ in PROGRAMS]
    problems = [f"the page shows no {name}" for name in sources if name not in files]
    sessions = {program: page_session(page, f"{program}.exe") for program, _, _, _ in PROGRAMS}
    problems += [f"the page shows no session of {p}.exe" for p, shown in sessions.items() if shown is None]
    for other in others:
        with open(other, encoding="utf-8") as fh:
            text = fh.read()
        for program, expected_session in sessions.items():
            shown = page_session(text, f"{program}.exe")
            if shown is not None and shown != expected_session:
                problems.append(f"{os.path.basename(other)} shows a session of {program}.exe other than the page's")
    if problems:
        for p in problems:
            print(p)
        return 1

    with tempfile.TemporaryDirectory(prefix="korvel-kit-test-") as project:
        for name in sources:
            with open(os.path.join(project, name), "w", encoding="utf-8") as fh:
                fh.write(files[name])
        build = os.path.join(project, "build")
        for step in ([cmake, "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"],
                     [cmake, "--build", build]):
            run = subprocess.run(step, capture_output=True, text=True, timeout=300)
            if run.returncode != 0:
                print(f"{' '.join(step)} gave exit status {run.returncode}:\n{run.stdout}{run.stderr}")
                return 1
        korvel = os.path.join(prefix, "bin/korvel")
        lab_dll = os.path.join(prefix, "share/korvel/lab/Korvel-lab.dll")
        for program, _, wanted, box in PROGRAMS:
            exe = os.path.join(build, f"{program}.exe")
            found = imports(exe)
            if found != wanted:
                problems.append(f"{program}.exe imports {found}, not {wanted}")
            run = subprocess.run([korvel, "--json", "run", "--exe", exe, "--dll", lab_dll],
                                 capture_output=True, text=True, timeout=300)
            document = json.loads(run.stdout)
            calls = [c for c in document.get("calls", []) if c.get("module") == f"{program}.exe"]
            boxes = [b for c in calls for b in c.get("message_boxes", [])]
            if run.returncode != 0 or document.get("exit_code") != 0 or boxes != [box]:
                problems.append(f"{program}: korvel run --exe gave exit status {run.returncode}, boxes {boxes}: "
                                f"{run.stderr}")
            text = subprocess.run([korvel, "run", "--exe", exe, "--dll", lab_dll], capture_output=True, text=True,
                                  timeout=300).stdout
            if text.splitlines() != sessions[program]:
                problems.append(f"the page's session of {program}.exe shows {sessions[program]}, the run {text}")

    for p in problems:
        print(f"{prefix}: {p}")
    print(f"{len(PROGRAMS)} programs built from {PAGE} and run: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Installs the build into a fresh prefix and checks what arrived.

    check_install.py CMAKE BUILD_DIR PREFIX SOURCE_DIR

PREFIX is made by this script (and marked as its own); one left by an earlier
run is removed first, anything else there is refused. Each installed file must
be the built or source file it stands for, and the installed korvel program
must run.
"""

import filecmp
import os
import shutil
import subprocess
import sys

MARK = ".korvel-install-test"


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    cmake, build, prefix, source = argv[1:]
    if os.path.lexists(prefix):
        if not os.path.isfile(os.path.join(prefix, MARK)):
            print(f"{prefix} exists and was not made by this test: not touched")
            return 1
        shutil.rmtree(prefix)
    os.makedirs(prefix)
    open(os.path.join(prefix, MARK), "w").close()
    subprocess.run([cmake, "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)

    dll = os.path.join(build, "dll")
    expected = {
        "bin/korvel": None,
        "include/Korvel.h": os.path.join(source, "src/api/Korvel.h"),
        "share/korvel/Korvel.def": os.path.join(dll, "Korvel.def"),
        "share/korvel/phone/Korvel.dll": os.path.join(dll, "Korvel.dll"),
        "share/korvel/phone/KorvelCtl.exe": os.path.join(dll, "KorvelCtl.exe"),
        "share/korvel/lab/Korvel-lab.dll": os.path.join(dll, "Korvel-lab.dll"),
        "share/doc/korvel/phone-developers.md": os.path.join(source, "docs/phone-developers.md"),
    }
    problems = []
    for relative, original in expected.items():
        path = os.path.join(prefix, relative)
        if not os.path.isfile(path):
            problems.append(f"{relative} was not installed")
        elif original is not None and not filecmp.cmp(path, original, shallow=False):
            problems.append(f"{relative} differs from {original}")
    korvel = os.path.join(prefix, "bin/korvel")
    if os.path.isfile(korvel):
        run = subprocess.run([korvel, "--version"], capture_output=True, text=True)
        if run.returncode != 0 or "korvel" not in run.stdout:
            problems.append(f"the installed korvel --version gave {run.returncode}: {run.stdout}{run.stderr}")

    installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, files in os.walk(prefix) for f in files if f != MARK)
    for p in problems:
        print(f"{prefix}: {p}")
    print(f"installed: {', '.join(installed)}")
    print(f"{len(expected)} files expected, {len(installed)} installed, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

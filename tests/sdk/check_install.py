"""Installs the build into a fresh prefix, moves it, and checks what arrived.

    check_install.py CMAKE BUILD_DIR PREFIX SOURCE_DIR CATALOG_DIR [IMPORT_LIB]

The build is installed into PREFIX.staging, which is then renamed to PREFIX:
the installed program must find its files from where it is, not where it was
installed. Both folders are made by this script (and marked as its own); ones
left by an earlier run are removed first, anything else there is refused.
Each installed file must be the built or source file it stands for
(CATALOG_DIR is the catalog built into Korvel.dll; IMPORT_LIB is Korvel.lib
when the build made one), and the installed korvel
program must run `run`, `identify` (over dumps that `run --save-dumps`
wrote) and `catalog` with its default files, all taken from PREFIX.
"""

import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile

MARK = ".korvel-install-test"


def clear(folder):
    """Removes `folder` if an earlier run made it; False if something else is there."""
    if os.path.lexists(folder):
        if not os.path.isfile(os.path.join(folder, MARK)):
            print(f"{folder} exists and was not made by this test: not touched")
            return False
        shutil.rmtree(folder)
    return True


def korvel_json(korvel, args, problems):
    """Runs the installed korvel with --json; its document, or None with the problem noted."""
    run = subprocess.run([korvel, "--json"] + args, capture_output=True, text=True, timeout=300)
    shown = " ".join(["korvel", "--json"] + args)
    try:
        document = json.loads(run.stdout)
    except json.JSONDecodeError:
        problems.append(f"{shown} gave no JSON (exit status {run.returncode}): {run.stderr}")
        return None
    if run.returncode != 0 or document.get("exit_code") != 0:
        problems.append(f"{shown} gave exit status {run.returncode}: {run.stderr}{run.stdout}")
        return None
    return document


def check_defaults(korvel, prefix, problems):
    """run, identify and catalog with their defaults: the files under PREFIX."""
    share = os.path.join(os.path.realpath(prefix), "share", "korvel")
    lab_dll = os.path.join(share, "lab", "Korvel-lab.dll")
    phone_dll = os.path.join(share, "phone", "Korvel.dll")
    catalog = os.path.join(share, "catalog")

    def expect(what, got, wanted):
        if got is None or os.path.realpath(got) != wanted:
            problems.append(f"{what}: {got}, not {wanted}")

    with tempfile.TemporaryDirectory(prefix="korvel-install-test-") as scratch:
        dumps = os.path.join(scratch, "dumps")
        session = korvel_json(korvel, ["run", "--save-dumps", dumps, "KVL_Init"], problems)
        if session is not None:
            expect("run's default DLL", session.get("dll"), lab_dll)
            saved = session.get("saved_dumps") or []
            if not saved:
                problems.append("run --save-dumps wrote no dumps")
            report = korvel_json(korvel, ["identify"] + saved, problems) if saved else None
            if report is not None:
                expect("identify's default DLL", report.get("dll"), phone_dll)
                expect("identify's default catalog", report.get("catalog"), catalog)
                if report.get("catalog_built_in") is not True:
                    problems.append("identify: the installed catalog is not the one built into the installed DLL")
    listing = korvel_json(korvel, ["catalog"], problems)
    if listing is not None:
        expect("catalog's default folder", listing.get("dir"), catalog)
        if listing.get("ok") is not True:
            problems.append(f"catalog: the installed catalog does not pass: {listing.get('violations')}")


def main(argv):
    if len(argv) not in (6, 7):
        print(__doc__, file=sys.stderr)
        return 2
    cmake, build, prefix, source, catalog = argv[1:6]
    import_lib = argv[6] if len(argv) == 7 else None
    staging = prefix + ".staging"
    if not clear(staging) or not clear(prefix):
        return 1
    os.makedirs(staging)
    open(os.path.join(staging, MARK), "w").close()
    subprocess.run([cmake, "--install", build, "--prefix", staging], check=True, stdout=subprocess.DEVNULL)
    os.rename(staging, prefix)

    dll = os.path.join(build, "dll")
    expected = {
        "bin/korvel": None,
        "include/Korvel.h": os.path.join(source, "src/api/Korvel.h"),
        "share/korvel/Korvel.def": os.path.join(dll, "Korvel.def"),
        "share/korvel/phone/Korvel.dll": os.path.join(dll, "Korvel.dll"),
        "share/korvel/phone/KorvelCtl.exe": os.path.join(dll, "KorvelCtl.exe"),
        "share/korvel/phone/Korvel.cab": os.path.join(dll, "Korvel.cab"),
        "share/korvel/lab/Korvel-lab.dll": os.path.join(dll, "Korvel-lab.dll"),
        "share/korvel/lab/catalog/oemxip.txt": os.path.join(source, "lab/catalog/oemxip.txt"),
        "share/korvel/lab/catalog/radio.txt": os.path.join(source, "lab/catalog/radio.txt"),
        "share/korvel/catalog/oemxip.txt": os.path.join(catalog, "oemxip.txt"),
        "share/korvel/catalog/radio.txt": os.path.join(catalog, "radio.txt"),
        "share/doc/korvel/phone-developers.md": os.path.join(source, "docs/phone-developers.md"),
        "share/doc/korvel/korvelctl.md": os.path.join(source, "docs/korvelctl.md"),
        # The kit for building phone programs (check_kit.py builds one with it).
        "bin/kvl-elf2pe": os.path.join(build, "tools/pe/kvl-elf2pe"),
        "include/KorvelPhone.h": os.path.join(source, "sdk/KorvelPhone.h"),
        "share/korvel/cmake/KorvelConfig.cmake": os.path.join(build, "sdk/KorvelConfig.cmake"),
        "share/korvel/cmake/KorvelConfigVersion.cmake": os.path.join(build, "sdk/KorvelConfigVersion.cmake"),
        "share/korvel/cmake/KorvelPhoneExecutable.cmake": os.path.join(source, "cmake/KorvelPhoneExecutable.cmake"),
        "share/korvel/cmake/KorvelArmPush.cmake": os.path.join(source, "cmake/KorvelArmPush.cmake"),
        "share/korvel/sdk/PhoneImports.S": os.path.join(source, "sdk/PhoneImports.S"),
        "share/korvel/sdk/Imports.inc": os.path.join(source, "src/platform/wince/Imports.inc"),
        "share/korvel/sdk/Korvel.ld": os.path.join(source, "src/platform/wince/Korvel.ld"),
        "share/korvel/sdk/Division.cpp.o": os.path.join(dll, "obj/src/platform/wince/Division.cpp.o"),
        "share/korvel/sdk/DivisionAbi.S.o": os.path.join(dll, "obj/src/platform/wince/DivisionAbi.S.o"),
    }
    if import_lib:
        expected["lib/Korvel.lib"] = import_lib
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
        check_defaults(korvel, prefix, problems)

    installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, files in os.walk(prefix) for f in files if f != MARK)
    for p in problems:
        print(f"{prefix}: {p}")
    print(f"installed: {', '.join(installed)}")
    print(f"{len(expected)} files expected, {len(installed)} installed, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

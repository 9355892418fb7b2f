#!/usr/bin/env python3
"""Every command of every program under real conditions, beside the injected faults.

For each line of faults.LINES (the programs as installed, not the copies):
- an unreadable input: each file or folder the line reads, with no
  permission for the user that runs it (as root, the program runs as
  nobody): exit status 3, one message naming it and "permission denied";
- an output folder the user cannot write: exit status 4, the same;
- a file system that is full (a small tmpfs of the test's own, mounted
  where the machine allows it, in a mount namespace of its own), and one
  with room for part of the outputs: exit status 4, "no space left";
- a limit on the size of a file (RLIMIT_FSIZE, as ulimit -f sets it): exit
  status 4, "too large", and no signal;
and every time the folder exactly as it was. What cannot be tried here is
said, and the test is skipped only when none of it can.

usage: conditions.py FIXTURES.json PROGRAM=PATH...
"""

import concurrent.futures
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import LINES as FAULT_LINES, Faults  # noqa: E402

# The lines of the fault sweep but those into the phone's store, which start
# from stores made for that sweep's own cases.
LINES = [entry for entry in FAULT_LINES if len(entry) == 2]
from sweep import BAD_INPUT, OUTPUT, TIME_LIMIT, snapshot  # noqa: E402

SKIPPED = 77  # the test's SKIP_RETURN_CODE
NOBODY = 65534
INSIDE = "KORVEL_CONDITIONS_NAMESPACE"  # set when this runs again in a mount namespace of its own


def drop_privileges():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def as_nobody_works():
    try:
        return subprocess.run(["true"], preexec_fn=drop_privileges).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


class Conditions(Faults):
    def __init__(self, programs, fixtures):
        super().__init__(programs, fixtures)
        os.chmod(self.root, 0o755)
        self.tried = []
        self.not_tried = []

    def case(self, replacing, outputs, owner=None):
        folder = self.new_case(replacing, outputs)
        os.chmod(folder, 0o755)
        if owner is not None:
            for where, dirs, names in os.walk(os.path.join(folder, "out")):
                for name in [where] + [os.path.join(where, n) for n in dirs + names]:
                    os.chown(name, owner, owner)
        return folder

    def attempt(self, label, program, line, folder, expect, named, reason, preexec=None, room=None, stdout=None):
        """Runs the line in folder; the status, a message naming `named` with `reason`, the folder unchanged.
        With `room`, out/ is first a tmpfs just large enough for what it holds, then filled but for `room`."""
        self.runs += 1
        out = os.path.join(folder, "out")
        if room is not None:
            kept = os.path.join(folder, "kept")
            os.rename(out, kept)
            os.mkdir(out)
            held = sum(os.path.getsize(os.path.join(w, n)) for w, _, names in os.walk(kept) for n in names)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={held // 4096 * 4096 + 262144},mode=0755",
                            "tmpfs", out], check=True)
            shutil.copytree(kept, out, dirs_exist_ok=True)
            fill(os.path.join(out, "filler"), room)
        try:
            self.check_run(label, program, line, folder, expect, named, reason, preexec, stdout)
        finally:
            if room is not None:
                subprocess.run(["umount", "--lazy", out], check=True)

    def check_run(self, label, program, line, folder, expect, named, reason, preexec, stdout):
        """As attempt; standard output to the file `stdout` where given."""
        before = snapshot(folder)
        with open(stdout, "wb") if stdout else open(os.devnull, "rb") as out:
            r = subprocess.run(self.args(program, line, folder), stdout=out if stdout else subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=TIME_LIMIT,
                               env=self.env(None), preexec_fn=preexec)
        after = snapshot(folder)
        # What a build for coverage says when its counts cannot be saved (as nobody) is not the program's.
        coverage = (b"profiling:", b"libgcov profiling error:")
        r.stderr = b"".join(line for line in r.stderr.splitlines(keepends=True) if not line.startswith(coverage))
        if r.returncode < 0:
            return self.fail(label, f"ended by signal {-r.returncode}")
        if r.returncode != expect:
            return self.fail(label, f"exit status {r.returncode}, expected {expect}: {r.stderr[-300:]!r}")
        named = (named,) if isinstance(named, str) else named
        if not any(os.fsencode(n) in r.stderr for n in named) or reason not in r.stderr:
            return self.fail(label, f"no message naming {named!r} with {reason!r}: {r.stderr[-300:]!r}")
        if len(r.stderr.strip().splitlines()) > 3:
            return self.fail(label, f"more than one message: {r.stderr[-400:]!r}")
        if before != after:
            changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
            self.fail(label, "the folder is not as it was: " + ", ".join(os.path.basename(c) for c in changed[:5]))

    @staticmethod
    def outputs_of(line):
        return [os.path.basename(w) for w in line if w.startswith("{out}/")]

    def variants(self, line):
        outputs = self.outputs_of(line)
        return (True,) if "catalog" in outputs else (False, True) if outputs else ()

    def permissions(self):
        """Inputs that cannot be read and output folders that cannot be written, for a user who is not root."""
        preexec, owner = None, None
        if os.geteuid() == 0:
            if not as_nobody_works():
                self.not_tried.append("permissions (running as root, and cannot run a program as nobody)")
                return []
            preexec, owner = drop_privileges, NOBODY
        self.tried.append("permissions" + (" (as nobody)" if owner else ""))
        cases = []
        for program, line in LINES:
            label = " ".join([program] + line[:2])
            outputs = self.outputs_of(line)
            reads = sorted({w[len("{in}/"):].split("/")[0] for w in line if w.startswith("{in}/")})
            reads += ["dumps/" + os.path.basename(d.split("=", 1)[1]) for d in self.dumps[:1]
                      if "{dumps}" in line or "{dump0}" in " ".join(line)]
            for name in reads:
                folder = self.case(bool(outputs and "catalog" in outputs), outputs, owner)
                os.chmod(os.path.join(folder, "in", name), 0)
                cases.append((f"{label}: {name} unreadable", program, line, folder, BAD_INPUT,
                              os.path.basename(name), b"permission denied", preexec))
            for replacing in self.variants(line):
                folder = self.case(replacing, outputs, owner)
                # The folder each output is written in (a folder output: inside it).
                for out in outputs:
                    inside = os.path.join(folder, "out", out)
                    os.chmod(inside if os.path.isdir(inside) else os.path.join(folder, "out"), 0o555)
                cases.append((f"{label}: output folder read-only" + (" (replacing)" if replacing else ""), program,
                              line, folder, OUTPUT, outputs[0], b"permission denied", preexec))
        return cases

    def file_size_limit(self):
        """ulimit -f: a write beyond it fails (EFBIG), with SIGXFSZ as the system sends it."""
        self.tried.append("RLIMIT_FSIZE")

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1, 1))
            if os.environ.get("KORVEL_COVERAGE"):
                # A build for coverage saves its counts at exit, past the limit:
                # that write fails instead of ending the program.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        cases = []
        # Not korvel: the emulated phone's memory is a file of its own, which
        # the limit refuses first (a message that names the limit, exit 3).
        for program, line in (entry for entry in LINES if entry[0] != "korvel"):
            for replacing in self.variants(line):
                folder = self.case(replacing, self.outputs_of(line))
                cases.append((" ".join([program] + line[:2]) + ": ulimit -f" + (" (replacing)" if replacing else ""),
                              program, line, folder, OUTPUT, self.outputs_of(line), b"too large", limited))
        # Standard output to a file, past the limit: refused as any output is.
        printing = [(p, ["--help"]) for p in self.programs] + [e for e in LINES if e[0] == "korvel" and
                                                               not self.outputs_of(e[1])]
        for n, (program, line) in enumerate(printing):
            if program == "korvel" and line[0] not in ("catalog", "--help"):
                continue  # the emulated phone's memory, as above
            cases.append((f"{program} {line[0]}: standard output under ulimit -f", program, line, self.case(False, []),
                          OUTPUT, "standard output", b"too large", limited, None,
                          os.path.join(self.root, f"stdout-{n}.txt")))
        return cases

    def full_file_system(self):
        """The outputs' folder a tmpfs of a few pages, full, or with room for part of what the line writes."""
        cases = []
        for program, line in LINES:
            outputs = self.outputs_of(line)
            for replacing in self.variants(line):
                # Room for part of the outputs, where they take more than it.
                for room in (0, 8192) if self.sizes[program, tuple(line)] > 16384 else (0,):
                    folder = self.case(replacing, outputs)
                    cases.append((" ".join([program] + line[:2]) + f": file system with {room} bytes free" +
                                  (" (replacing)" if replacing else ""), program, line, folder, OUTPUT, outputs,
                                  b"no space left", None, room))
        return cases

    def measure(self):
        """How many bytes each line writes, run once without a hazard."""
        self.sizes = {}
        for program, line in LINES:
            folder = self.case(False, [])
            os.makedirs(os.path.join(folder, "out", "catalog"))
            shutil.copytree(os.path.join(folder, "in", "unknown"), os.path.join(folder, "out", "catalog"),
                            dirs_exist_ok=True)
            subprocess.run(self.args(program, line, folder), capture_output=True, timeout=TIME_LIMIT)
            self.sizes[program, tuple(line)] = sum(
                os.path.getsize(os.path.join(w, n)) for w, _, names in os.walk(os.path.join(folder, "out"))
                for n in names)

    def sweep(self):
        self.prepare()
        cases = []
        if os.environ.get(INSIDE):
            self.measure()
            self.tried.append("a full file system")
            cases += self.full_file_system()
        else:
            cases += self.permissions() + self.file_size_limit()
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            list(pool.map(lambda c: self.attempt(*c), cases))


def fill(path, room):
    """Fills the file system of path, then frees `room` bytes of it."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        for chunk in (b"\0" * 65536, b"\0"):
            try:
                while os.write(fd, chunk) > 0:
                    pass
            except OSError:
                pass
        os.ftruncate(fd, max(0, os.fstat(fd).st_size - room))
    finally:
        os.close(fd)


def report(suite):
    print(f"{suite.runs} runs under real conditions: {', '.join(suite.tried) or 'none'}")
    for what in suite.not_tried:
        print("not tried:", what)
    for f in suite.failures:
        print("FAIL", f)


def main():
    with open(sys.argv[1]) as f:
        fx = json.load(f)
    programs = dict(a.split("=", 1) for a in sys.argv[2:] if a)
    status = 0
    if not os.environ.get(INSIDE):
        suite = Conditions(programs, fx)
        try:
            suite.sweep()
        finally:
            shutil.rmtree(suite.root, ignore_errors=True)
        report(suite)
        status = 1 if suite.failures else 0
        # The full file system, in a mount namespace of its own (as root, or
        # as a user that may make one), so that no mount outlives the test.
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace = ["unshare", "--user", "--map-root-user", "--mount"]
        if subprocess.run(namespace + ["true"], capture_output=True).returncode != 0:
            print("not tried: a full file system (no mount namespace can be made here; RLIMIT_FSIZE stands in)")
            return status if suite.runs else SKIPPED
        inside = subprocess.run(namespace + [sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                                env=dict(os.environ, **{INSIDE: "1"}), timeout=600)
        if inside.returncode == SKIPPED:
            print("not tried: a full file system (no tmpfs can be mounted here; RLIMIT_FSIZE stands in)")
        elif inside.returncode != 0:
            status = 1
        return status if suite.runs else SKIPPED
    try:
        probe = os.path.join(tempfile.gettempdir(), f"korvel-mount-probe-{os.getpid()}")
        os.mkdir(probe)
        try:
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                              capture_output=True).returncode != 0:
                return SKIPPED
            subprocess.run(["umount", probe], check=True)
        finally:
            os.rmdir(probe)
    except OSError:
        return SKIPPED
    suite = Conditions(programs, fx)
    try:
        suite.sweep()
    finally:
        for case in os.listdir(suite.root):
            subprocess.run(["umount", os.path.join(suite.root, case, "out")], capture_output=True)
        shutil.rmtree(suite.root, ignore_errors=True)
    report(suite)
    return 1 if suite.failures or suite.runs == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

"""korvel_governor_bench's figures against the load model worked by hand, its
exit statuses, and kvl-tracegen's traces the same bytes every time.

usage: check_governor_bench.py BENCH TRACEGEN TRACES_DIR
"""
import json
import os
import subprocess
import sys

BENCH, TRACEGEN, TRACES = sys.argv[1:4]
MIN_MHZ, MAX_MHZ, START_MHZ, PARK_S = 192.0, 1056.0, 518.4, 0.010
problems = []


def volts(mhz):
    return 1.0 + 0.35 * (mhz - 192.0) / (1056.0 - 192.0)


def energy(mhz, seconds):
    return mhz * volts(mhz) ** 2 * seconds


def close(name, got, want):
    if abs(got - want) > 1e-6 * max(1.0, abs(want)):
        problems.append(f"{name}: {got}, expected {want}")


def bench(*args):
    run = subprocess.run([BENCH, "--json", *args], capture_output=True, text=True)
    return run.returncode, (json.loads(run.stdout) if run.stdout.strip() else None), run.stderr


def governors(doc, trace, period):
    for r in doc["runs"]:
        if r["trace"] == trace and r["period_ms"] == period:
            return {g["governor"]: g for g in r["governors"]}, r["misses"]
    problems.append(f"no run of {trace} at {period} ms")
    return {}, []


# constant-max: 1056 MHz of work for 10 s (a run lasts until 10 s after the last line).
status, doc, _ = bench("--period", "500", os.path.join(TRACES, "constant-max.txt"))
g, misses = governors(doc, "constant-max.txt", 500)
# powersave and performance set their speed once, through the 10 ms park at 192 MHz.
close("powersave unserved", g["powersave"]["unserved_mhz_s"], (MAX_MHZ - MIN_MHZ) * 10)
close("powersave energy", g["powersave"]["energy_mhz_v2_s"], energy(MIN_MHZ, 10))
close("performance unserved", g["performance"]["unserved_mhz_s"], (MAX_MHZ - MIN_MHZ) * PARK_S)
close("performance energy", g["performance"]["energy_mhz_v2_s"],
      energy(MIN_MHZ, PARK_S) + energy(MAX_MHZ, 10 - PARK_S))
for name in ("powersave", "performance"):
    if (g[name]["changes"], g[name]["wakeups"]) != (1, 0):
        problems.append(f"{name}: {g[name]['changes']} changes, {g[name]['wakeups']} wake-ups, expected 1 and 0")
# schedutil: 1.25 x the speed each full period, the lowest multiplier at or above:
# 518.4 -> 652.8 -> 825.6 -> 1036.8 -> 1056 MHz, one 500 ms period at each before MAX.
steps = [START_MHZ, 652.8, 825.6, 1036.8]
close("schedutil unserved", g["schedutil"]["unserved_mhz_s"],
      sum((MAX_MHZ - f) * 0.5 for f in steps) + 4 * (MAX_MHZ - MIN_MHZ) * PARK_S)
if g["schedutil"]["changes"] != 4:
    problems.append(f"schedutil: {g['schedutil']['changes']} changes, expected 4")
# KorvelCtl: MAX after its first period at the start speed; one wake-up per period.
close("KorvelCtl unserved", g["KorvelCtl"]["unserved_mhz_s"],
      (MAX_MHZ - START_MHZ) * 0.5 + (MAX_MHZ - MIN_MHZ) * PARK_S)
if g["KorvelCtl"]["wakeups"] != 20:
    problems.append(f"KorvelCtl: {g['KorvelCtl']['wakeups']} wake-ups in 10 s at 500 ms, expected 20")
if (status == 0) != doc["goal_holds"] or doc["exit_code"] != status:
    problems.append(f"exit status {status} with goal_holds {doc['goal_holds']}, exit_code {doc['exit_code']}")

# constant-70: 77.8 % of the start speed, which conservative and KorvelCtl keep; ondemand does not.
status, doc, _ = bench("--period", "50", os.path.join(TRACES, "constant-70.txt"))
g, misses = governors(doc, "constant-70.txt", 50)
for name in ("conservative", "KorvelCtl"):
    if g[name]["changes"] != 0 or g[name]["unserved_mhz_s"] != 0:
        problems.append(f"{name} on constant-70: {g[name]['changes']} changes, expected none")
if g["ondemand"]["changes"] == 0:
    problems.append("ondemand on constant-70 kept the start speed: its speed follows the load, not the speed")

# Refusals.
for args, want in ((["--period", "20"], 2), ([os.path.join(TRACES, "no such trace.txt")], 3)):
    status, _, _ = bench(*args)
    if status != want:
        problems.append(f"{args}: exit status {status}, expected {want}")

# The generator: the same bytes every time, a header naming its seed, usage for another name.
first = subprocess.run([TRACEGEN, "web"], capture_output=True, check=True).stdout
second = subprocess.run([TRACEGEN, "web"], capture_output=True, check=True).stdout
if first != second or not first.startswith(b"# 10 min of web browsing (kvl-tracegen web, seed 202)\n"):
    problems.append("kvl-tracegen web: not the same trace twice, or no header")
if subprocess.run([TRACEGEN, "nothing"], capture_output=True).returncode != 2:
    problems.append("kvl-tracegen nothing: not exit status 2")

for p in problems:
    print(p)
print(f"{len(problems)} problems")
sys.exit(1 if problems else 0)

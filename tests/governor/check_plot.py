"""Checks a picture that `korvel run --plot` wrote: well-formed SVG with a
series for each quantity (demand, CPU speed, load), each drawn over the whole
simulated time, the axes labelled and a legend naming every series.

    check_plot.py FILE.svg

Prints one line per problem and exits 1 if there was any.
"""

import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
SERIES = {"demand": "demand", "cpu-speed": "CPU speed", "load": "load of each sample"}
LABELS = ["MHz", "load (%)", "simulated time (s)"]


def check(path):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        return [f"{path}: not well-formed XML: {e}"]
    problems = []
    if root.tag != SVG + "svg":
        problems.append(f"root element {root.tag}, expected {SVG}svg")
    texts = [t.text or "" for t in root.iter(SVG + "text")]
    paths = {p.get("id"): p.get("d", "") for p in root.iter(SVG + "path")}
    ends = set()
    for series, name in SERIES.items():
        d = paths.get(series)
        if d is None:
            problems.append(f"no series '{series}'")
            continue
        numbers = [float(n) for n in re.findall(r"-?\d+(?:\.\d+)?", d)]
        if not d.startswith("M") or len(numbers) < 3:
            problems.append(f"series '{series}' draws nothing: {d[:60]!r}")
            continue
        ends.add(numbers[-1])  # every path ends with H at the end of simulated time
        if name not in texts:
            problems.append(f"the legend does not name '{name}'")
    if len(ends) > 1:
        problems.append(f"the series end at different times: {sorted(ends)}")
    for label in LABELS:
        if label not in texts:
            problems.append(f"no axis label '{label}'")
    if sum(1 for t in texts if re.fullmatch(r"\d+(\.\d+)?", t)) < 8:
        problems.append("too few axis tick labels")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

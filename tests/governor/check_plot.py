"""Checks a picture that `korvel run --plot` wrote: well-formed SVG with a
series for each quantity (demand, CPU speed, load), each drawn over the
run's own simulated time and no further (from the left edge of its panel to
the right), with at most a few points per pixel column, the axes labelled
(the time in seconds, or in milliseconds for a run shorter than a second)
and a legend naming every series, which stands outside the panels.

    check_plot.py FILE.svg

Prints one line per problem and exits 1 if there was any.
"""

import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
SERIES = {"demand": "demand", "cpu-speed": "CPU speed", "load": "load of each sample"}
LABELS = ["MHz", "load (%)"]
TIME_LABELS = ["simulated time (s)", "simulated time (ms)"]
POINTS_PER_COLUMN = 8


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
    panels = [(float(r.get("x")), float(r.get("y")), float(r.get("width")), float(r.get("height")))
              for r in root.iter(SVG + "rect") if r.get("fill") == "none"]
    if not panels:
        problems.append("no panel frames")
    for legend in (g for g in root.iter(SVG + "g") if g.get("class") == "legend"):
        for item in legend:
            y = float(item.get("y", item.get("y1", "0")))
            x = float(item.get("x", item.get("x1", "0")))
            for (px, py, pw, ph) in panels:
                if px <= x <= px + pw and py <= y <= py + ph:
                    problems.append(f"a legend stands on a panel at ({x}, {y})")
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
        xs = [float(n) for n in re.findall(r"[MH](-?\d+(?:\.\d+)?)", d)]
        panel = next((p for p in panels if p[1] <= numbers[1] <= p[1] + p[3]), None)
        if panel is not None:
            if min(xs) < panel[0] - 0.01 or max(xs) > panel[0] + panel[2] + 0.01 or xs != sorted(xs):
                problems.append(f"series '{series}' leaves its panel's time window: {min(xs)} to {max(xs)}")
            if abs(xs[-1] - (panel[0] + panel[2])) > 0.01:
                problems.append(f"series '{series}' ends at {xs[-1]}, not at the end of the run")
            if len(numbers) > POINTS_PER_COLUMN * panel[2]:
                problems.append(f"series '{series}' has {len(numbers)} numbers for {panel[2]} columns")
        if name not in texts:
            problems.append(f"the legend does not name '{name}'")
    if len(ends) > 1:
        problems.append(f"the series end at different times: {sorted(ends)}")
    for label in LABELS:
        if label not in texts:
            problems.append(f"no axis label '{label}'")
    if not any(label in texts for label in TIME_LABELS):
        problems.append("no time axis label")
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

#!/usr/bin/env python3
"""The per-folder table of gcovr's JSON summary (gcovr --json-summary FILE).

usage: coverage-table.py SUMMARY.json [--min-branches PERCENT FOLDER-PREFIX]
Prints one row per source folder: lines and branches covered, of how many,
and the percentage. With --min-branches, exits 1 if a folder under
FOLDER-PREFIX has fewer branches covered than PERCENT.
"""

import collections
import json
import os
import sys


def main():
    with open(sys.argv[1]) as f:
        summary = json.load(f)
    minimum, prefix = None, None
    if len(sys.argv) == 5 and sys.argv[2] == "--min-branches":
        minimum, prefix = float(sys.argv[3]), sys.argv[4]
    folders = collections.defaultdict(lambda: [0, 0, 0, 0])
    for entry in summary["files"]:
        row = folders[os.path.dirname(entry["filename"])]
        row[0] += entry["line_covered"]
        row[1] += entry["line_total"]
        row[2] += entry["branch_covered"]
        row[3] += entry["branch_total"]
    percent = lambda covered, total: 100.0 * covered / total if total else 100.0
    print(f"{'folder':<22} {'lines':>15} {'%':>6} {'branches':>15} {'%':>6}")
    low = []
    for folder in sorted(folders):
        lc, lt, bc, bt = folders[folder]
        print(f"{folder:<22} {lc:>7} of {lt:<5} {percent(lc, lt):>5.1f} {bc:>7} of {bt:<5} {percent(bc, bt):>5.1f}")
        if minimum is not None and folder.startswith(prefix) and percent(bc, bt) < minimum:
            low.append(folder)
    total = [sum(r[i] for r in folders.values()) for i in range(4)]
    print(f"{'all':<22} {total[0]:>7} of {total[1]:<5} {percent(total[0], total[1]):>5.1f} "
          f"{total[2]:>7} of {total[3]:<5} {percent(total[2], total[3]):>5.1f}")
    if low:
        print(f"below {minimum:g} % of branches: {', '.join(low)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

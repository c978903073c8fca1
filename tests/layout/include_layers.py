#!/usr/bin/env python3
"""Fails when an include goes upward in the layering of the tree.

    firmware            includes nothing of sim/, runners/ or tools/
    sim/<part>          includes only sim/ parts below it (table below), never runners/,
                        tools/ or a firmware header (the models judge the firmware and
                        are written without it)
    runners/<runner>    includes sim/ and itself, never tools/ or the other runner

Usage: include_layers.py SOURCE_DIR. Prints every offending line as file:line: text.
"""
import pathlib
import re
import sys

# Which sim/ parts each part may include besides itself, bottom-up.
SIM_BELOW = {
    "time": set(),
    "mcu": {"time"},
    "air": {"time"},
    "sx1276": {"time", "air", "mcu"},
    "board": {"time", "mcu", "air", "sx1276"},
    "world": {"time", "mcu", "air", "sx1276", "board"},
    "scenario": {"time", "mcu", "air", "sx1276", "board", "world"},
    "trace": {"time", "mcu", "air", "sx1276", "board"},
    "probe": {"time", "mcu"},
    "serial": {"time", "mcu"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp", ".S", ".s"}


def problems_of(path, rel, firmware_headers):
    top = rel.parts[0]
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        head = target.split("/")[0]
        why = None
        if top == "firmware":
            if head in ("sim", "runners", "tools"):
                why = "firmware includes nothing of sim/, runners/ or tools/"
        elif top == "sim":
            part = rel.parts[1]
            if head in ("runners", "tools"):
                why = "sim/ includes nothing of runners/ or tools/"
            elif head == "sim":
                other = target.split("/")[1]
                if other != part and other not in SIM_BELOW.get(part, set()):
                    why = f"sim/{part} may include only {sorted(SIM_BELOW.get(part, set()))}"
            elif "/" not in target and target in firmware_headers:
                why = "a model includes a firmware header"
            elif "/" not in target:
                why = "sim/ includes by path from the root (sim/...)"
        elif top == "runners":
            runner = rel.parts[1]
            if head == "tools":
                why = "runners/ include nothing of tools/"
            elif head == "runners" and target.split("/")[1] != runner:
                why = "a runner includes nothing of the other runner"
        if why:
            yield f"{rel}:{number}: {line.strip()}  ({why})"


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    firmware_headers = {p.name for p in (root / "firmware").rglob("*.h")}
    found = []
    for top in ("firmware", "sim", "runners"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in SOURCES and path.is_file():
                found.extend(problems_of(path, path.relative_to(root), firmware_headers))
    for line in found:
        print(line)
    print(f"{len(found)} upward includes")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

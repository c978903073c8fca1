#!/usr/bin/env python3
"""Fails when an include goes upward in the layering of the tree.

Every folder (and the few files that form a layer of their own inside a folder) is a part
of LAYERS, which names every part it may include. A file may include its own part and
those; anything else is an upward or sideways include and fails the test. The table
itself must be acyclic.

    firmware/...        bare header names ("timer.h"), resolved to the firmware folder
                        that holds the header; firmware includes nothing of sim/,
                        runners/ or tools/
    sim/...             by path from the root (sim/air/air.h); never a firmware header
                        (the models judge the firmware and are written without it)
    runners/, tools/    sim/ below them; a runner includes nothing of the other runner

KNOWN lists the upward includes left in place for now, each with why; they are printed,
not failed, and the test fails when one of them is gone (take it off the list).

Usage: include_layers.py SOURCE_DIR. Prints every offending line as file:line: text.
"""
import pathlib
import re
import sys


def _on(*parts):
    """The parts given and every part they may include."""
    found = set()
    for part in parts:
        found |= {part} | set(LAYERS[part])
    return sorted(found)


# part -> every part it may include (not closed under inclusion: the driver may use the
# board's interface without reaching the start-up's, which the board itself uses).
LAYERS = {}
# firmware: the register layer, the start-up's interface (pins, handles, console), the
# board support, the chip-neutral radio interface, the driver, the applications, and the
# start-up itself, which calls the application.
LAYERS["firmware/Hal"] = []
LAYERS["firmware/Inc"] = ["firmware/Hal"]
LAYERS["firmware/Board"] = ["firmware/Hal", "firmware/Inc"]
LAYERS["firmware/Radio"] = []
LAYERS["firmware/Radio/sx1276"] = ["firmware/Hal", "firmware/Board", "firmware/Radio"]
LAYERS["firmware/Test"] = ["firmware/Board", "firmware/Radio"]
LAYERS["firmware/TestFsk"] = ["firmware/Board", "firmware/Radio", "firmware/Test"]
LAYERS["firmware/Src"] = ["firmware/Hal", "firmware/Inc", "firmware/Test"]
# sim: time; the MCU's peripherals; the channel; the scripted peers on it and the log of
# what they heard; the chip, a radio on the channel beside the peers (it knows nothing of
# them); one board; several; the scenario files above both; the outputs, the serial side
# and the gdb stub.
LAYERS["sim/time"] = []
LAYERS["sim/mcu"] = _on("sim/time")
LAYERS["sim/air"] = _on("sim/time")
LAYERS["sim/air/peer"] = _on("sim/air")
LAYERS["sim/air/air_log"] = _on("sim/air/peer")
LAYERS["sim/sx1276"] = _on("sim/air", "sim/mcu")
LAYERS["sim/board"] = _on("sim/sx1276", "sim/air/peer")
LAYERS["sim/world"] = _on("sim/board")
LAYERS["sim/scenario"] = _on("sim/world")
LAYERS["sim/trace"] = _on("sim/board")
LAYERS["sim/serial"] = _on("sim/mcu")
LAYERS["sim/probe"] = _on("sim/mcu")
# runners: the host build on one board, one board of a world in its own process, the
# emulated image (single board, on a world, under gdb); the simulator program above both.
LAYERS["runners/host"] = _on("sim/board")
LAYERS["runners/host/host_world"] = _on("runners/host", "sim/world")
LAYERS["runners/emu"] = _on("sim/scenario", "sim/probe", "sim/serial", "sim/trace",
                            "sim/air/air_log")
LAYERS["tools/loraprobe-sim"] = _on("runners/host/host_world", "runners/emu")

# (file, included path or name) -> why it stays for now.
KNOWN = {
    ("runners/host/host_runner.cpp", "sim/world/wire.h"):
        "the single-board runner frames its child's messages with the world's pipe "
        "framing; one byte encoding for both runners belongs to the run-pipeline work",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp", ".S", ".s"}
SCANNED = ("firmware", "sim", "runners", "tools")


def part_of(rel):
    """The most specific part holding a root-relative path (a folder, or a file stem)."""
    stem = rel.rsplit(".", 1)[0] if "." in rel.rsplit("/", 1)[-1] else rel
    best = None
    for part in LAYERS:
        if stem == part or rel.startswith(part + "/"):
            if best is None or len(part) > len(best):
                best = part
    return best


def check_acyclic(table):
    """Raises ValueError when the parts' allowed includes form a cycle."""
    done = set()

    def walk(part, path):
        if part in path:
            raise ValueError("cycle in LAYERS: " + " -> ".join(path + [part]))
        if part not in done:
            for lower in table[part]:
                walk(lower, path + [part])
            done.add(part)

    for part in table:
        walk(part, [])


check_acyclic(LAYERS)


def why_upward(rel, target, firmware_headers):
    """Why `rel` may not include `target`, or None when the include goes downward."""
    top = rel.split("/")[0]
    here = part_of(rel)
    if here is None:
        return "its folder is not in the layer table"
    if "/" not in target and target in firmware_headers:
        if top == "sim":
            return "a model includes a firmware header"
        there = part_of(firmware_headers[target])
    elif top == "firmware":
        if target.split("/")[0] in ("sim", "runners", "tools"):
            return "firmware includes nothing of sim/, runners/ or tools/"
        return None  # a name the build supplies (the C library's headers)
    elif "/" not in target:
        return "include by path from the root (sim/..., runners/...)"
    else:
        there = part_of(target)
        if there is None:
            return f"{target.rsplit('/', 1)[0]} is not in the layer table"
    if there == here or there in LAYERS[here]:
        return None
    return f"{here} may include only {LAYERS[here] or 'itself'}"


def problems_of(path, rel, firmware_headers):
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        why = why_upward(rel, m.group(1), firmware_headers)
        if why:
            yield (rel, m.group(1)), f"{rel}:{number}: {line.strip()}  ({why})"


# The checker's own cases: (file, include, upward?). Run first, so a table that stops
# catching what it must fails the test too.
SELF_CASES = [
    ("firmware/Board/sx1276-board.h", "sx1276.h", True),
    ("firmware/Board/sx1276-board.cpp", "main.h", False),
    ("firmware/Radio/sx1276/sx1276.cpp", "sx1276-board.h", False),
    ("firmware/Radio/sx1276/sx1276.cpp", "main.h", True),
    ("firmware/Radio/radio.h", "sx1276.h", True),
    ("firmware/Test/test.cpp", "sx1276.h", True),
    ("firmware/Hal/hal.cpp", "timer.h", True),
    ("firmware/Src/main.cpp", "test.h", False),
    ("firmware/Hal/hal.cpp", "sim/mcu/bus.h", True),
    ("sim/sx1276/lora_modem.cpp", "sim/air/peer.h", True),
    ("sim/sx1276/lora_modem.cpp", "sim/air/time_on_air.h", False),
    ("sim/air/air.cpp", "sim/sx1276/sx1276.h", True),
    ("sim/mcu/spi.cpp", "sim/air/air.h", True),
    ("sim/board/board.h", "sim/air/peer.h", False),
    ("sim/board/board.h", "sim/world/world.h", True),
    ("sim/world/world.cpp", "sim/scenario/scenario.h", True),
    ("sim/mcu/spi.cpp", "spi.h", True),
    ("sim/mcu/spi.cpp", "runners/emu/core.h", True),
    ("runners/host/host_seam.cpp", "runners/emu/core.h", True),
    ("runners/host/host_world.cpp", "sim/world/world.h", False),
    ("runners/host/host_runner.cpp", "sim/world/world.h", True),
    ("runners/emu/emulator.cpp", "tools/loraprobe-sim/cli.h", True),
    ("tools/loraprobe-sim/main.cpp", "runners/emu/emulator.h", False),
]


def self_check(firmware_headers):
    wrong = []
    for rel, target, upward in SELF_CASES:
        if (why_upward(rel, target, firmware_headers) is not None) != upward:
            wrong.append(f"checker: {rel} including {target} should be "
                         f"{'upward' if upward else 'allowed'}")
    try:
        check_acyclic({"a": ["b"], "b": ["c"], "c": ["a"]})
        wrong.append("checker: a cyclic table was not refused")
    except ValueError:
        pass
    return wrong


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    firmware_headers = {p.name: str(p.relative_to(root))
                        for p in (root / "firmware").rglob("*.h")}
    found = self_check(firmware_headers)
    known_seen = set()
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix in SOURCES and path.is_file():
                rel = path.relative_to(root).as_posix()
                for key, text in problems_of(path, rel, firmware_headers):
                    if key in KNOWN:
                        known_seen.add(key)
                        print(f"known: {text}: {KNOWN[key]}")
                    else:
                        found.append(text)
    for rel, target in sorted(set(KNOWN) - known_seen):
        found.append(f"{rel} no longer includes {target}: take it off KNOWN")
    for line in found:
        print(line)
    print(f"{len(found)} upward includes, {len(known_seen)} known")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Flash, static RAM and worst-case stack of the target image against its budget.

Usage: tools/image_size.py build/stm32/firmware/loraprobe.elf
Flash is every loaded section in the flash region (code, constants, vector table and the
initial values of .data); static RAM is every allocated section in SRAM (.data, .bss),
without the main stack, which the linker script keeps apart; the stack figure is
stack_bound.py's. Exits 1 when a figure is above its limit in image_budget.py or the
stack bound has a problem.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_budget  # noqa: E402
import stack_bound  # noqa: E402

FLASH = (0x0800_0000, 512 * 1024)
SRAM = (0x2000_0000, 64 * 1024)


def inside(addr, region):
    return region[0] <= addr < region[0] + region[1]


def section_sizes(objdump, elf):
    """(flash bytes, static RAM bytes, {section: size}) from the section headers."""
    out = subprocess.run([objdump, "-h", "-w", elf], check=True, capture_output=True,
                         text=True).stdout
    flash = ram = 0
    sections = {}
    for line in out.splitlines():
        f = line.split()
        # Idx Name Size VMA LMA File-off Algn Flags
        if len(f) < 8 or not f[0].isdigit():
            continue
        name, size, vma, lma, flags = f[1], int(f[2], 16), int(f[3], 16), int(f[4], 16), " ".join(f[7:])
        if "ALLOC" not in flags or size == 0:
            continue
        sections[name] = size
        if "LOAD" in flags and inside(lma, FLASH):
            flash += size
        if inside(vma, SRAM):
            ram += size
    return flash, ram, sections


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--stack-usage", action="append", metavar="GLOB",
                    help="stack usage files (default: the image's link-time units)")
    ap.add_argument("--indirect", default=os.path.join(os.path.dirname(__file__),
                                                       "stack_indirect.txt"))
    ap.add_argument("--prefix", default="arm-none-eabi-")
    args = ap.parse_args()

    flash, ram, _ = section_sizes(args.prefix + "objdump", args.elf)
    paths = stack_bound.stack_usage_paths(args.elf, args.stack_usage)
    bound = stack_bound.compute(args.elf, paths, args.indirect, args.prefix)

    # (figure, bytes used, limit, whether exceeding it fails the build)
    flash_limit = image_budget.flash_limit(os.path.basename(args.elf))
    rows = [("flash", flash, flash_limit, True)]
    if flash_limit != image_budget.FLASH_GOAL:
        rows.append(("flash, 10 KiB goal", flash, image_budget.FLASH_GOAL, False))
    rows += [("static RAM (.data + .bss)", ram, image_budget.STATIC_RAM_LIMIT, True),
             ("stack bound", bound.total, image_budget.STACK_BOUND_LIMIT, True)]
    print(f"{'image budget':<28}{'used':>8}{'limit':>8}{'left':>8}")
    over = False
    for name, used, limit, enforced in rows:
        mark = "" if used <= limit else ("  OVER" if enforced else "  above the goal")
        over |= enforced and used > limit
        print(f"{name:<28}{used:>8}{limit:>8}{limit - used:>8}{mark}")
    stack_bound.report(bound, image_budget.STACK_BOUND_LIMIT)
    if over or bound.problems:
        print("image_size: the image is over its budget or its stack bound has a problem",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()

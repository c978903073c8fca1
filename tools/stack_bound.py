#!/usr/bin/env python3
"""Worst-case stack bound of the target image, from its disassembly and -fstack-usage.

Frames come from each function's stack usage file entry when the compiler wrote one
(our own code), otherwise from the prologue in the disassembly (library code: every
push, vpush and immediate `sub sp`). Calls are `bl`/`blx` to a symbol and branches that
leave the function (tail calls, counted as nested calls, which over-estimates a little).
Indirect calls (`blx rN`, `bx rN` that is not a return) are resolved through the table
in stack_indirect.txt; an indirect call without an entry fails the check, so a new
function pointer cannot slip past it. Recursion fails the check too.

The bound is the deepest thread-mode path from Reset_Handler, plus one SysTick frame and
one DIO interrupt frame (the DIO lines outrank the tick, so both can stack on top of the
main loop), each with the 32-byte exception frame and 4 bytes of alignment padding.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

EXCEPTION_FRAME = 32 + 4

FUNC_RE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
PUSH_RE = re.compile(r"\{([^}]*)\}")
SUB_SP_RE = re.compile(r"^sp,\s*(?:sp,\s*)?#(\d+)")


def count_regs(reglist):
    n = 0
    for part in reglist.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-")
            n += int(b.strip()[1:]) - int(a.strip()[1:]) + 1 if a.strip()[0] == "r" else 2
        elif part:
            n += 1
    return n


def parse_disassembly(objdump, elf):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    funcs = {}
    order = []
    cur = None
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            cur = m.group(2)
            funcs[cur] = {"addr": int(m.group(1), 16), "frame": 0, "calls": set(),
                          "indirect": 0, "dynamic": False}
            order.append(cur)
            continue
        if cur is None:
            continue
        parts = line.strip().split("\t")
        if len(parts) < 2 or not parts[0].endswith(":"):
            continue
        mnem = parts[1].strip()
        ops = parts[2].strip() if len(parts) > 2 else ""
        f = funcs[cur]
        base = mnem.split(".")[0]
        if base in ("push", "vpush"):
            n = count_regs(PUSH_RE.search(ops).group(1)) if PUSH_RE.search(ops) else 0
            f["frame"] += n * (8 if base == "vpush" else 4)
        elif base in ("stmdb", "stmfd") and ops.startswith("sp!"):
            f["frame"] += count_regs(PUSH_RE.search(ops).group(1)) * 4
        elif base in ("sub", "subw") and ops.startswith("sp,"):
            m2 = SUB_SP_RE.match(ops)
            if m2:
                f["frame"] += int(m2.group(1))
            else:
                f["dynamic"] = True
        elif base in ("bl", "blx", "b", "bx") or base.startswith("b") and "<" in ops:
            target = re.search(r"<([^>+]+)(\+0x[0-9a-f]+)?>", ops)
            if target:
                name, off = target.group(1), target.group(2)
                if name != cur and off is None and base in ("bl", "blx", "b"):
                    f["calls"].add(name)
                elif name != cur and off is None and base.startswith("b"):
                    f["calls"].add(name)
            elif base in ("blx",) or (base == "bx" and ops != "lr"):
                f["indirect"] += 1
    return funcs


def init_array_size(objdump, elf):
    out = subprocess.run([objdump, "-h", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) > 2 and f[1] == ".init_array":
            return int(f[2], 16)
    return 0


def parse_su(build_dir):
    su = {}
    for path in glob.glob(os.path.join(build_dir, "**", "*.su"), recursive=True):
        with open(path) as fh:
            for line in fh:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 3:
                    continue
                loc, size, kind = fields
                name = loc.split(":")[-1]
                su.setdefault(name, []).append((int(size), kind))
    return su


def parse_indirect(path):
    groups = []
    with open(path) as fh:
        for raw in fh:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            callers, targets = line.split("->")
            groups.append((set(callers.split()), set(targets.split())))
    return groups


def canonical(nice):
    """Bare function name: no return type, namespace, template arguments or parameters."""
    nice = re.sub(r" \[clone [^\]]*\]", "", nice)
    out, depth = [], 0
    for ch in nice:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    base = "".join(out).strip().split(" ")[-1]
    return base.split("::")[-1]


def demangle(names, cxxfilt):
    names = list(names)
    out = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--indirect", required=True)
    ap.add_argument("--limit", type=int, default=1024)
    ap.add_argument("--prefix", default="arm-none-eabi-")
    args = ap.parse_args()

    funcs = parse_disassembly(args.prefix + "objdump", args.elf)
    plain = demangle(funcs.keys(), args.prefix + "c++filt")
    by_plain = {}
    for mangled, nice in plain.items():
        by_plain.setdefault(canonical(nice), []).append(mangled)

    su = parse_su(args.build_dir)
    problems = []
    for name, f in funcs.items():
        nice = plain[name]
        key = nice.split("(")[0].split("::")[-1] if "(" in nice else nice
        entries = su.get(nice) or su.get(key)
        if entries and len(entries) == 1:
            size, kind = entries[0]
            if "dynamic" in kind and "bounded" not in kind:
                problems.append(f"{nice}: dynamic stack allocation")
            f["frame"] = max(f["frame"], size) if f["frame"] == 0 else size
        if f["dynamic"]:
            problems.append(f"{nice}: stack pointer moved by a register")

    groups = parse_indirect(args.indirect)

    def indirect_targets(name):
        nice = canonical(plain[name])
        found = set()
        matched = False
        for callers, targets in groups:
            if nice in callers or name in callers:
                matched = True
                for t in targets:
                    found.update(by_plain.get(t, []) or ([t] if t in funcs else []))
        return matched, found

    memo = {}
    path_of = {}

    def depth(name, stack):
        if name in memo:
            return memo[name]
        if name in stack:
            problems.append("recursion: " + " -> ".join(plain[s] for s in stack + [name]))
            return 0
        f = funcs.get(name)
        if f is None:
            return 0
        callees = set(f["calls"])
        if f["indirect"]:
            matched, targets = indirect_targets(name)
            if not matched:
                problems.append(f"{plain[name]}: indirect call without an entry in "
                                f"{os.path.basename(args.indirect)}")
            callees |= targets
        best, best_path = 0, []
        for c in callees:
            d = depth(c, stack + [name])
            if d > best:
                best, best_path = d, path_of.get(c, [c])
        memo[name] = f["frame"] + best
        path_of[name] = [name] + best_path
        return memo[name]

    def root(name):
        if name not in funcs:
            problems.append(f"missing entry point {name}")
            return 0, []
        return depth(name, []), path_of[name]

    if init_array_size(args.prefix + "objdump", args.elf):
        problems.append(".init_array is not empty: static constructors are not analysed")
    thread, thread_path = root("Reset_Handler")
    tick, tick_path = root("SysTick_Handler")
    dio = 0
    dio_path = []
    for n in range(5):
        d, p = root(f"EXTI{n}_IRQHandler")
        if d > dio:
            dio, dio_path = d, p
    total = thread + tick + EXCEPTION_FRAME + dio + EXCEPTION_FRAME

    def short(name):
        nice = plain[name]
        return nice[: nice.rfind("(")] if nice.endswith(")") and "(" in nice else nice

    def show(p):
        return " -> ".join(f"{short(s)}[{funcs[s]['frame']}]" for s in p)

    print(f"stack bound: {total} bytes of {args.limit} "
          f"(thread {thread} + SysTick {tick}+{EXCEPTION_FRAME} + DIO {dio}+{EXCEPTION_FRAME})")
    print("  thread: " + show(thread_path))
    print("  DIO:    " + show(dio_path))
    for p in sorted(set(problems)):
        print("  problem: " + p)
    if problems or total > args.limit:
        sys.exit(1)


if __name__ == "__main__":
    main()

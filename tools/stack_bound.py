#!/usr/bin/env python3
"""Worst-case stack bound of the target image, from its disassembly and -fstack-usage.

Each function's frame is what its code does to the stack pointer (every push, vpush,
`stmdb sp!`, pre-decrementing store to sp and immediate `sub sp`), raised to the
compiler's stack usage record for it where one matches. The records come from the
link-time units of an LTO build (`<image>.ltrans<N>.ltrans.su`, the default) or from
per-object .su files (--stack-usage with a glob); a record names a function by its bare
name and clone suffixes only (`transfer.constprop.isra`), so a name shared by several
functions takes the largest of their records. A run that finds no record file, or no
record matching a function of the image, fails: the compiler's view must not silently
drop out of the bound.

Calls are `bl`/`blx` to a function and branches that leave the function (tail calls,
counted as nested calls, which over-estimates a little); they are followed by address,
so two local functions of the same name stay apart. Indirect calls (`blx rN`, `bx rN`
that is not a return, loads into pc that are not returns) are resolved through the
table in stack_indirect.txt; an indirect call without an entry fails the check, so a
new function pointer cannot slip past it. Recursion and stack pointer moves by a
register (dynamic allocation) fail the check too.

The bound is the deepest thread-mode path from Reset_Handler, plus one SysTick frame and
one DIO interrupt frame (the tick outranks the DIO lines, so both can stack on top of the
main loop), each with the 32-byte exception frame and 4 bytes of alignment padding.
"""
import argparse
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_budget  # noqa: E402

EXCEPTION_FRAME = 32 + 4
DIO_HANDLERS = tuple(f"EXTI{n}_IRQHandler" for n in range(5))

FUNC_RE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET_RE = re.compile(r"^([0-9a-f]+) <([^>]+)>")
REGLIST_RE = re.compile(r"\{([^}]*)\}")
SUB_SP_RE = re.compile(r"^sp,\s*(?:sp,\s*)?#(\d+)")
PREDEC_SP_RE = re.compile(r"\[sp,\s*#-(\d+)\]!")
CLONE_RE = re.compile(r" \[clone \.([^\]]*)\]")
# Suffixes that rename a symbol without changing its code.
RENAMES = {"lto_priv"}


class Function:
    def __init__(self, addr, name):
        self.addr = addr
        self.name = name  # as in the symbol table (mangled)
        self.nice = name  # demangled
        self.frame = 0
        self.targets = set()  # addresses branched to outside the function
        self.indirect = []  # addresses of indirect calls
        self.dynamic = False


def count_regs(reglist):
    n = 0
    for part in reglist.split(","):
        part = part.strip()
        if "-" in part:
            a, b = (x.strip() for x in part.split("-"))
            n += int(b[1:]) - int(a[1:]) + 1
        elif part:
            n += 1
    return n


def parse_disassembly(text):
    """Functions of `objdump -d --no-show-raw-insn` output, by start address."""
    funcs = {}
    cur = None
    for line in text.splitlines():
        m = FUNC_RE.match(line)
        if m:
            cur = Function(int(m.group(1), 16), m.group(2))
            funcs[cur.addr] = cur
            continue
        m = INSN_RE.match(line)
        if cur is None or not m:
            continue
        mnem, ops = m.group(2), m.group(3).split("@")[0].strip()
        base = mnem.split(".")[0]
        if base in ("push", "vpush") or (base in ("stmdb", "stmfd") and ops.startswith("sp!")):
            regs = REGLIST_RE.search(ops)
            n = count_regs(regs.group(1)) if regs else 0
            cur.frame += n * (8 if base == "vpush" and "d" in ops else 4)
        elif base.startswith("str") and PREDEC_SP_RE.search(ops):
            cur.frame += int(PREDEC_SP_RE.search(ops).group(1))
        elif base in ("sub", "subw") and ops.startswith("sp,"):
            m2 = SUB_SP_RE.match(ops)
            if m2:
                cur.frame += int(m2.group(1))
            else:
                cur.dynamic = True
        elif base == "mov" and ops.replace(" ", "").startswith("sp,"):
            cur.dynamic = True
        elif base in ("blx", "bx") and not TARGET_RE.match(ops):
            if ops != "lr":
                cur.indirect.append(int(m.group(1), 16))
        elif (base == "mov" and ops.startswith("pc,")) or (
            base == "ldr" and ops.startswith("pc,") and not ops.replace(" ", "").startswith("pc,[sp]")
        ):
            cur.indirect.append(int(m.group(1), 16))
        elif base.startswith("b") or base.startswith("cb"):
            t = TARGET_RE.search(ops)
            if t:
                cur.targets.add(int(t.group(1), 16))
    # Keep only branches that leave their function; a branch into the middle of another
    # function counts as a call of that function.
    starts = sorted(funcs)
    for f in funcs.values():
        calls = set()
        for t in f.targets:
            owner = owner_of(starts, t)
            if owner is not None and owner != f.addr:
                calls.add(owner)
        f.targets = calls
    return funcs


def owner_of(starts, addr):
    lo, hi = 0, len(starts)
    while lo < hi:
        mid = (lo + hi) // 2
        if starts[mid] <= addr:
            lo = mid + 1
        else:
            hi = mid
    return starts[lo - 1] if lo else None


def name_key(nice):
    """(bare name, clone kinds) of a demangled or plain function name: no return type,
    namespace, class, template arguments, parameters or clone numbers."""
    clones = {c.split(".")[0] for c in CLONE_RE.findall(nice)}
    nice = CLONE_RE.sub("", nice)
    nice = re.sub(r" \[with .*\]$", "", nice)
    out, depth = [], 0
    for ch in nice:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
        elif depth == 0:
            out.append(ch)
    tokens = [t for t in "".join(out).split() if t not in ("const", "volatile", "noexcept")]
    base = tokens[-1].split("::")[-1] if tokens else nice
    parts = base.split(".")
    clones |= {p for p in parts[1:] if p and not p.isdigit()}
    return parts[0], tuple(sorted(clones - RENAMES))


def parse_stack_usage(paths):
    """Records of .su files: [(name, bytes, qualifiers)]."""
    records = []
    for path in paths:
        with open(path) as fh:
            for line in fh:
                fields = line.rstrip("\n").split("\t")
                if len(fields) != 3:
                    continue
                loc, size, kind = fields
                # file:line:column:name; the name itself may hold colons.
                name = loc.split(":", 3)[3] if loc.count(":") >= 3 else loc
                records.append((name, int(size), kind))
    return records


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


def demangle(names, cxxfilt):
    names = list(names)
    if not names:
        return {}
    out = subprocess.run([cxxfilt], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def call_site_functions(elf, addresses, prefix):
    """Innermost source function at each address, from the image's debug information
    (`addr2line -i`: the inlined chain, innermost first); addresses without debug
    information are left out."""
    if not addresses:
        return {}
    out = subprocess.run([prefix + "addr2line", "-e", elf, "-a", "-f", "-i", "-C"]
                         + [hex(a) for a in addresses], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    sites, cur, first = {}, None, False
    for line in out:
        if line.startswith("0x") and " " not in line:
            cur, first = int(line, 16), True
        elif first:
            first = False
            if line != "??":
                sites[cur] = line
    return sites


def init_array_size(objdump, elf):
    out = subprocess.run([objdump, "-h", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) > 2 and f[1] == ".init_array":
            return int(f[2], 16)
    return 0


class Bound:
    """The result: total bytes, the parts, the deepest paths, and what is wrong."""

    def __init__(self):
        self.total = 0
        self.thread = self.tick = self.dio = 0
        self.thread_path, self.dio_path = [], []
        self.problems = []
        self.records_matched = 0


def compute(elf, stack_usage, indirect, prefix="arm-none-eabi-"):
    disassembly = subprocess.run([prefix + "objdump", "-d", "--no-show-raw-insn", elf],
                                 check=True, capture_output=True, text=True).stdout
    funcs = parse_disassembly(disassembly)
    result = Bound()
    problems = result.problems

    records = parse_stack_usage(stack_usage)
    if not stack_usage:
        problems.append("no stack usage records found (built with -fstack-usage?)")
    mangled = [n for n, _, _ in records if n.startswith("_Z")] + [f.name for f in funcs.values()]
    plain = demangle(set(mangled), prefix + "c++filt")
    for f in funcs.values():
        f.nice = plain.get(f.name, f.name)

    by_key, by_bare = {}, {}
    for name, size, kind in records:
        key = name_key(plain.get(name, name))
        by_key.setdefault(key, []).append((size, kind))
        by_bare.setdefault(key[0], []).append((size, kind))
    for f in funcs.values():
        key = name_key(f.nice)
        found = by_key.get(key) or by_bare.get(key[0])
        if found:
            result.records_matched += 1
            f.frame = max([f.frame] + [size for size, _ in found])
            if any("dynamic" in kind and "bounded" not in kind for _, kind in found):
                problems.append(f"{f.nice}: dynamic stack allocation")
        if f.dynamic:
            problems.append(f"{f.nice}: stack pointer moved by a register")
    if records and result.records_matched == 0:
        problems.append("no stack usage record matches a function of the image")

    by_bare_name = {}
    for f in funcs.values():
        by_bare_name.setdefault(name_key(f.nice)[0], []).append(f.addr)
    groups = parse_indirect(indirect)
    sites = call_site_functions(elf, [a for f in funcs.values() for a in f.indirect], prefix)

    def indirect_targets(f):
        """Targets of f's indirect calls, or None for a call site without an entry. A call
        site belongs to the innermost source function the debug information names there
        (after inlining, often not f itself), else to f."""
        found = set()
        for addr in f.indirect:
            name = sites.get(addr) or f.nice
            bare = name_key(name)[0]
            matched = False
            for callers, targets in groups:
                if bare in callers:
                    matched = True
                    for t in targets:
                        found.update(by_bare_name.get(t, []))
            if not matched:
                problems.append(f"{name} (in {f.nice}): indirect call without an entry in "
                                f"{os.path.basename(indirect)}")
        return found

    memo, path_of = {}, {}

    def depth(addr, stack):
        if addr in memo:
            return memo[addr]
        f = funcs[addr]
        if addr in stack:
            problems.append("recursion: " + " -> ".join(funcs[a].nice for a in stack + [addr]))
            return 0
        callees = set(f.targets)
        callees |= indirect_targets(f)
        best, best_path = 0, []
        for c in sorted(callees):
            d = depth(c, stack + [addr])
            if d > best:
                best, best_path = d, path_of.get(c, [c])
        memo[addr] = f.frame + best
        path_of[addr] = [addr] + best_path
        return memo[addr]

    by_symbol = {f.name: f.addr for f in funcs.values()}

    def root(name):
        if name not in by_symbol:
            problems.append(f"missing entry point {name}")
            return 0, []
        addr = by_symbol[name]
        return depth(addr, []), path_of[addr]

    if init_array_size(prefix + "objdump", elf):
        problems.append(".init_array is not empty: static constructors are not analysed")
    result.thread, thread_path = root("Reset_Handler")
    result.tick, _ = root("SysTick_Handler")
    dio_path = []
    for name in DIO_HANDLERS:
        d, p = root(name)
        if d > result.dio:
            result.dio, dio_path = d, p
    result.total = result.thread + result.tick + EXCEPTION_FRAME + result.dio + EXCEPTION_FRAME

    def show(path):
        parts = []
        for a in path:
            nice = CLONE_RE.sub("", funcs[a].nice)
            nice = nice[: nice.rfind("(")] if nice.endswith(")") and "(" in nice else nice
            parts.append(f"{nice}[{funcs[a].frame}]")
        return " -> ".join(parts)

    result.thread_path, result.dio_path = show(thread_path), show(dio_path)
    result.problems = sorted(set(problems))
    return result


def default_stack_usage(elf):
    return sorted(glob.glob(glob.escape(elf) + ".ltrans*.su"))


def stack_usage_paths(elf, globs):
    """The files the globs name, or by default the image's link-time units."""
    if not globs:
        return default_stack_usage(elf)
    return sorted({p for g in globs for p in glob.glob(g, recursive=True)})


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--stack-usage", action="append", metavar="GLOB",
                    help="stack usage files (default: the image's link-time units)")
    ap.add_argument("--indirect", default=os.path.join(os.path.dirname(__file__),
                                                       "stack_indirect.txt"))
    ap.add_argument("--limit", type=int, default=image_budget.STACK_BOUND_LIMIT)
    ap.add_argument("--prefix", default="arm-none-eabi-")
    args = ap.parse_args()

    b = compute(args.elf, stack_usage_paths(args.elf, args.stack_usage), args.indirect,
                args.prefix)
    report(b, args.limit)
    sys.exit(1 if b.problems or b.total > args.limit else 0)


def report(b, limit):
    print(f"stack bound: {b.total} bytes of {limit} "
          f"(thread {b.thread} + SysTick {b.tick}+{EXCEPTION_FRAME} + DIO {b.dio}+{EXCEPTION_FRAME})")
    print("  thread: " + b.thread_path)
    print("  DIO:    " + b.dio_path)
    for p in b.problems:
        print("  problem: " + p)


if __name__ == "__main__":
    main()

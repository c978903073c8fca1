"""tools/stack_bound.py against small Cortex-M3 images built here with known frames,
and its parsers against canned compiler output.

The images are built the way the firmware is (LTO, -fstack-usage, debug information), so
a compiler that renames its link-time records or moves an indirect call by inlining is
caught here before it silently shrinks the firmware's bound.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import stack_bound  # noqa: E402

CC = "arm-none-eabi-gcc"
CFLAGS = ["-mcpu=cortex-m3", "-mthumb", "-Os", "-ffunction-sections", "-fstack-usage"]

# Entry points the tool requires, with the DIO handlers sharing one body.
HANDLERS = textwrap.dedent("""
    #define HANDLER __attribute__((used))
    HANDLER void SysTick_Handler(void) { tick(); }
    HANDLER void EXTI0_IRQHandler(void) { dio(); }
    HANDLER void EXTI1_IRQHandler(void) { dio(); }
    HANDLER void EXTI2_IRQHandler(void) { dio(); }
    HANDLER void EXTI3_IRQHandler(void) { dio(); }
    HANDLER void EXTI4_IRQHandler(void) { dio(); }
""")

# Thread mode: Reset_Handler -> service (inlined by LTO) -> callback through a pointer
# -> deep (a 200-byte buffer). The DIO handler: dio -> a 100-byte buffer.
MAIN = textwrap.dedent("""
    void deep(int);
    void tick(void);
    void dio(void);
    typedef void (*cb_t)(int);
    cb_t volatile callback = deep;
    static void service(int n) { callback(n); }
    void Reset_Handler(void) { for (;;) { service(3); } }
""") + HANDLERS

LEAVES = textwrap.dedent("""
    static volatile int sink;
    __attribute__((noinline)) void deep(int x) {
        volatile char buf[200]; buf[x] = 1; sink = buf[x + 1];
    }
    volatile unsigned ticks;
    void tick(void) { ticks = ticks + 1; }
    __attribute__((noinline)) void dio(void) {
        volatile char buf[100]; buf[0] = 1; sink = buf[1];
    }
""")

INDIRECT = "service -> deep\n"


def have_toolchain():
    return all(shutil.which(t) for t in (CC, "arm-none-eabi-objdump", "arm-none-eabi-c++filt",
                                         "arm-none-eabi-addr2line"))


@unittest.skipUnless(have_toolchain(), "the Arm cross toolchain is not installed")
class ImageBound(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="stack_bound_test_")
        self.addCleanup(shutil.rmtree, self.dir)

    def build(self, sources, lto=True, debug=True, indirect=INDIRECT):
        flags = CFLAGS + (["-flto"] if lto else []) + (["-g"] if debug else [])
        objs = []
        for name, text in sources.items():
            src = os.path.join(self.dir, name + ".c")
            with open(src, "w") as fh:
                fh.write(text)
            obj = os.path.join(self.dir, name + ".o")
            subprocess.run([CC, *flags, "-c", src, "-o", obj], check=True, cwd=self.dir)
            objs.append(obj)
        elf = os.path.join(self.dir, "image.elf")
        subprocess.run([CC, *flags, "-nostdlib", "-nostartfiles", "-e", "Reset_Handler",
                        *objs, "-o", elf], check=True, cwd=self.dir)
        table = os.path.join(self.dir, "indirect.txt")
        with open(table, "w") as fh:
            fh.write(indirect)
        return elf, table

    def bound(self, elf, table, records=None):
        if records is None:
            records = stack_bound.default_stack_usage(elf)
        return stack_bound.compute(elf, records, table)

    def test_lto_image_counts_the_link_time_records_and_every_frame_on_the_path(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES})
        records = stack_bound.default_stack_usage(elf)
        self.assertTrue(records, "the link wrote no .ltrans*.su file")
        b = self.bound(elf, table, records)
        self.assertEqual(b.problems, [])
        self.assertGreater(b.records_matched, 0)
        # The callback's buffer is reached through the pointer called in the inlined
        # service(): the bound must hold it and the DIO buffer on top of both frames.
        self.assertGreaterEqual(b.thread, 200)
        self.assertIn("deep", b.thread_path)
        self.assertGreaterEqual(b.dio, 100)
        self.assertEqual(b.total, b.thread + b.tick + b.dio + 2 * stack_bound.EXCEPTION_FRAME)

    def test_a_frame_is_never_below_its_compiler_record(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES})
        records = stack_bound.parse_stack_usage(stack_bound.default_stack_usage(elf))
        deep = [size for name, size, _ in records if stack_bound.name_key(name)[0] == "deep"]
        self.assertTrue(deep, records)
        b = self.bound(elf, table)
        frame = int(b.thread_path.split("deep[")[1].split("]")[0])
        self.assertGreaterEqual(frame, max(deep))

    def test_per_object_records_of_a_build_without_lto(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES}, lto=False)
        records = [os.path.join(self.dir, n) for n in ("main.su", "leaves.su")]
        b = self.bound(elf, table, records)
        self.assertEqual(b.problems, [])
        self.assertGreater(b.records_matched, 0)
        self.assertGreaterEqual(b.thread, 200)

    def test_missing_records_fail(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES})
        b = self.bound(elf, table, [])
        self.assertTrue(any("no stack usage records" in p for p in b.problems), b.problems)

    def test_records_of_another_program_fail(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES})
        other = os.path.join(self.dir, "other.su")
        with open(other, "w") as fh:
            fh.write("x.c:1:6:unrelated_function\t64\tstatic\n")
        b = self.bound(elf, table, [other])
        self.assertTrue(any("no stack usage record matches" in p for p in b.problems),
                        b.problems)

    def test_indirect_call_without_an_entry_fails(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES}, indirect="")
        b = self.bound(elf, table)
        self.assertTrue(any("service" in p and "indirect call without an entry" in p
                            for p in b.problems), b.problems)

    def test_inlined_indirect_call_without_debug_information_is_not_taken_for_its_container(self):
        # Without debug information the call site cannot be traced to service(); the
        # table names service(), so the check must fail rather than drop the callback.
        elf, table = self.build({"main": MAIN, "leaves": LEAVES}, debug=False)
        b = self.bound(elf, table)
        self.assertTrue(any("indirect call without an entry" in p for p in b.problems),
                        b.problems)

    def test_recursion_fails(self):
        main = MAIN.replace("static void service(int n) { callback(n); }",
                            "void bounce(int);\n"
                            "__attribute__((noinline)) void service(int n) "
                            "{ if (n > 0) { bounce(n); } callback(n); }")
        leaves = LEAVES + ("void service(int);\n"
                           "__attribute__((noinline)) void bounce(int n) "
                           "{ volatile int k = n - 1; service(k); sink = k; }\n")
        elf, table = self.build({"main": main, "leaves": leaves})
        b = self.bound(elf, table)
        self.assertTrue(any(p.startswith("recursion") and "bounce" in p for p in b.problems),
                        b.problems)

    def test_dynamic_allocation_fails(self):
        leaves = LEAVES.replace("volatile char buf[200];", "volatile char buf[x + 8];")
        elf, table = self.build({"main": MAIN, "leaves": leaves})
        b = self.bound(elf, table)
        self.assertTrue(any("dynamic" in p or "stack pointer moved" in p for p in b.problems),
                        b.problems)

    def test_exit_status_follows_the_limit(self):
        elf, table = self.build({"main": MAIN, "leaves": LEAVES})
        b = self.bound(elf, table)
        script = os.path.join(TOOLS, "stack_bound.py")
        for limit, rc in ((b.total, 0), (b.total - 1, 1)):
            with self.subTest(limit=limit):
                run = subprocess.run([sys.executable, script, elf, "--indirect", table,
                                      "--limit", str(limit)], capture_output=True, text=True)
                self.assertEqual(run.returncode, rc, run.stdout + run.stderr)
                self.assertIn(f"stack bound: {b.total} bytes of {limit}", run.stdout)


class NameKey(unittest.TestCase):
    CASES = [
        # (name as the compiler or c++filt writes it, bare name, clone kinds)
        ("h.constprop.isra", "h", ("constprop", "isra")),
        ("transfer.constprop.0.isra.0", "transfer", ("constprop", "isra")),
        ("int (anonymous namespace)::h<3>(int) [clone .constprop.0] [clone .isra.0]", "h",
         ("constprop", "isra")),
        ("HAL_SPI_Init(SPI_HandleTypeDef*) [clone .part.0] [clone .constprop]", "HAL_SPI_Init",
         ("constprop", "part")),
        ("HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef*, const uint8_t*, uint16_t, "
         "uint32_t)", "HAL_UART_Transmit", ()),
        ("constexpr reg::Value<Tag> reg::Field<Tag>::value(uint32_t) const [with Tag = "
         "usart::Cr1Tag]", "value", ()),
        ("void (anonymous namespace)::notify<&RadioEvents_t::RxError>()", "notify", ()),
        ("_ZN12_GLOBAL__N_111RadioEventsE.lto_priv.0", "_ZN12_GLOBAL__N_111RadioEventsE", ()),
        ("Reset_Handler", "Reset_Handler", ()),
    ]

    def test_names(self):
        for text, bare, clones in self.CASES:
            with self.subTest(text=text):
                self.assertEqual(stack_bound.name_key(text), (bare, clones))


class Disassembly(unittest.TestCase):
    TEXT = textwrap.dedent("""\
        08000100 <outer>:
         8000100:\tpush\t{r4, r5, r6, lr}
         8000102:\tvpush\t{d8-d9}
         8000106:\tsub\tsp, #40\t@ 0x28
         8000108:\tbl\t8000130 <inner>
         800010c:\tblx\tr3
         800010e:\tbeq.n\t8000104 <outer+0x4>
         8000110:\tb.w\t8000140 <tail>
        08000130 <inner>:
         8000130:\tstr.w\tlr, [sp, #-4]!
         8000134:\tsub.w\tsp, sp, #256\t@ 0x100
         8000138:\tbx\tlr
         800013a:\tldr.w\tpc, [sp], #4
        08000140 <tail>:
         8000140:\tpush\t{r7, lr}
         8000142:\tmov\tsp, r7
         8000144:\tbl\t8000132 <inner+0x2>
    """)

    def test_frames_calls_and_indirect_sites(self):
        funcs = stack_bound.parse_disassembly(self.TEXT)
        outer, inner, tail = funcs[0x8000100], funcs[0x8000130], funcs[0x8000140]
        self.assertEqual(outer.frame, 4 * 4 + 2 * 8 + 40)
        self.assertEqual(outer.targets, {0x8000130, 0x8000140})  # own-body branch left out
        self.assertEqual(outer.indirect, [0x800010C])
        self.assertEqual(inner.frame, 4 + 256)
        self.assertEqual(inner.indirect, [])  # `bx lr` and a pop into pc are returns
        self.assertTrue(tail.dynamic)
        self.assertEqual(tail.targets, {0x8000130})  # into the middle of inner: inner


if __name__ == "__main__":
    unittest.main()

/* IT blocks for the Thumb-2 test image (thumb2.c): every shape of block under every
   condition, and the places where an exception meets a block. The test (thumb2_test.cpp)
   computes every expected result from the architecture's rules. */
    .syntax unified
    .thumb

/* Condition codes (architecture manual A7.3.1). */
    .set cond_eq, 0
    .set cond_ne, 1
    .set cond_cs, 2
    .set cond_cc, 3
    .set cond_mi, 4
    .set cond_pl, 5
    .set cond_vs, 6
    .set cond_vc, 7
    .set cond_hi, 8
    .set cond_ls, 9
    .set cond_ge, 10
    .set cond_lt, 11
    .set cond_gt, 12
    .set cond_le, 13

/* Instruction `i` of a block under condition `c`: adds 1 << i to r1, in 16 or 32 bits;
   as the block's last instruction with `branch`, a branch instead (to 8: below the case). */
.macro block_insn c, i, wide, last, branch
    .if \last && \branch
        .if \wide
            b\c\().w 8f
        .else
            b\c\().n 8f
        .endif
    .elseif \wide
        add\c\().w r1, r1, #(1 << \i)
    .else
        add\c\().n r1, #(1 << \i)
    .endif
.endm

/* One case: a function of the flags (NZCV in r0 bits 31:28) returning in r0 the bits of
   the block's instructions that ran; with `branch`, 0x100 if its last instruction (the
   branch) was taken, 0x200 if not. `wide0`: the first instruction is 32-bit, then they
   alternate. Its descriptor in the table: bits 3:0 the condition, 5:4 the block length
   less one, 9:7 which of instructions 1..3 take the inverse condition, bit 10 `branch`,
   bit 11 `wide0`. */
.macro it_case mnemonic, branch, wide0, c0, c1, c2, c3
    .set desc, cond_\c0 | (\branch << 10) | (\wide0 << 11)
    .ifnb \c1
        .set desc, desc + (1 << 4)
        .ifnc \c1,\c0
            .set desc, desc | (1 << 7)
        .endif
    .endif
    .ifnb \c2
        .set desc, desc + (1 << 4)
        .ifnc \c2,\c0
            .set desc, desc | (1 << 8)
        .endif
    .endif
    .ifnb \c3
        .set desc, desc + (1 << 4)
        .ifnc \c3,\c0
            .set desc, desc | (1 << 9)
        .endif
    .endif
    .pushsection .rodata.it_cases, "a"
    .word case\@
    .word desc
    .popsection
    .text
    .type case\@, %function
    .thumb_func
case\@:
    msr APSR_nzcvq, r0
    mov.w r1, #0
    \mnemonic \c0
    .ifb \c1
        block_insn \c0, 0, \wide0, 1, \branch
    .else
        block_insn \c0, 0, \wide0, 0, \branch
        .ifb \c2
            block_insn \c1, 1, (1 - \wide0), 1, \branch
        .else
            block_insn \c1, 1, (1 - \wide0), 0, \branch
            .ifb \c3
                block_insn \c2, 2, \wide0, 1, \branch
            .else
                block_insn \c2, 2, \wide0, 0, \branch
                block_insn \c3, 3, (1 - \wide0), 1, \branch
            .endif
        .endif
    .endif
    .if \branch
        orr r1, r1, #0x200
        b 9f
8:      orr r1, r1, #0x100
9:
    .endif
    mov r0, r1
    bx lr
    .size case\@, . - case\@
.endm

/* Every shape of block (IT, ITT, ITE, ... ITEEE) under condition c (n its inverse). */
.macro shapes c, n, branch, wide0
    it_case it,    \branch, \wide0, \c
    it_case itt,   \branch, \wide0, \c, \c
    it_case ite,   \branch, \wide0, \c, \n
    it_case ittt,  \branch, \wide0, \c, \c, \c
    it_case itte,  \branch, \wide0, \c, \c, \n
    it_case itet,  \branch, \wide0, \c, \n, \c
    it_case itee,  \branch, \wide0, \c, \n, \n
    it_case itttt, \branch, \wide0, \c, \c, \c, \c
    it_case ittte, \branch, \wide0, \c, \c, \c, \n
    it_case ittet, \branch, \wide0, \c, \c, \n, \c
    it_case ittee, \branch, \wide0, \c, \c, \n, \n
    it_case itett, \branch, \wide0, \c, \n, \c, \c
    it_case itete, \branch, \wide0, \c, \n, \c, \n
    it_case iteet, \branch, \wide0, \c, \n, \n, \c
    it_case iteee, \branch, \wide0, \c, \n, \n, \n
.endm

.macro every_condition branch, wide0
    shapes eq, ne, \branch, \wide0
    shapes ne, eq, \branch, \wide0
    shapes cs, cc, \branch, \wide0
    shapes cc, cs, \branch, \wide0
    shapes mi, pl, \branch, \wide0
    shapes pl, mi, \branch, \wide0
    shapes vs, vc, \branch, \wide0
    shapes vc, vs, \branch, \wide0
    shapes hi, ls, \branch, \wide0
    shapes ls, hi, \branch, \wide0
    shapes ge, lt, \branch, \wide0
    shapes lt, ge, \branch, \wide0
    shapes gt, le, \branch, \wide0
    shapes le, gt, \branch, \wide0
.endm

    .pushsection .rodata.it_cases, "a"
    .balign 4
    .global it_cases
it_cases:
    .popsection

    .text
    every_condition 0, 0
    every_condition 0, 1
    every_condition 1, 0

    .pushsection .rodata.it_cases, "a"
    .global it_cases_end
it_cases_end:
    .popsection

/* uint32_t it_across_page_N(uint32_t flags, volatile uint32_t* pend, uint32_t exception):
   an ITETE EQ block whose instructions 0..3 add 1, 2, 4, 8 to the result, placed so that a
   1 KiB boundary falls before its instruction N. Unicorn ends its translated blocks at
   such boundaries; the core, told by the pend just before the IT instruction to look for
   an exception at the next block, takes it there, inside the IT block. */
.macro it_across_page n
    .section .text.it_across_page_\n, "ax", %progbits
    .balign 1024
    .global it_across_page_\n
    .type it_across_page_\n, %function
    .thumb_func
it_across_page_\n:
    mov.w r3, #0
    b.w 1f
    .org it_across_page_\n + 1024 - 8 - 2 * \n
1:  msr APSR_nzcvq, r0
    str r2, [r1]
    itete eq
    addeq r3, #1
    addne r3, #2
    addeq r3, #4
    addne r3, #8
    mov r0, r3
    bx lr
    .size it_across_page_\n, . - it_across_page_\n
.endm

    it_across_page 0
    it_across_page 1
    it_across_page 2
    it_across_page 3

/* uint32_t svc_in_it(uint32_t flags): ITTET EQ with SVC #1 as its second instruction (the
   exception comes after it, inside the block; the return goes on with the block's third
   instruction). Instructions 0, 2, 3 add 1, 4, 8. */
    .text
    .global svc_in_it
    .type svc_in_it, %function
    .thumb_func
svc_in_it:
    msr APSR_nzcvq, r0
    mov.w r3, #0
    ittet eq
    addeq r3, #1
    svceq #1
    addne.w r3, r3, #4
    addeq r3, #8
    mov r0, r3
    bx lr
    .size svc_in_it, . - svc_in_it

/* uint32_t strex_after_pend(volatile uint32_t* word, volatile uint32_t* pend,
   uint32_t exception): LDREX, a pend that the core takes at the next block, STREX; the
   STREX status (1: failed). With exception 0 nothing is pended (pend points at the log):
   the STREX succeeds. */
    .global strex_after_pend
    .type strex_after_pend, %function
    .thumb_func
strex_after_pend:
    ldrex r3, [r0]
    add.w r3, r3, #1
    str r2, [r1]
    b 1f
1:  strex r12, r3, [r0]
    mov r0, r12
    bx lr
    .size strex_after_pend, . - strex_after_pend

/* IRQ0: the handler of the exceptions these cases pend. It runs outside any IT block
   whatever the interrupted code was in (four unconditional adds, logged as 15), logs the
   frame's xPSR and return address, and returns with other flags than it found (the frame
   brings the interrupted ones back). */
    .global IRQ0_Handler
    .type IRQ0_Handler, %function
    .thumb_func
IRQ0_Handler:
    ldr r1, =0x40000008
    mov.w r0, #0
    add.w r0, r0, #1
    add.w r0, r0, #2
    add.w r0, r0, #4
    add.w r0, r0, #8
    str r0, [r1]
    ldr r0, [sp, #28]
    str r0, [r1]
    ldr r0, [sp, #24]
    str r0, [r1]
    movs r0, #1
    cmp r0, #2
    bx lr
    .size IRQ0_Handler, . - IRQ0_Handler

/* SVC: logs the same way as IRQ0 (its mark 0x5C first). */
    .global SVC_Handler
    .type SVC_Handler, %function
    .thumb_func
SVC_Handler:
    ldr r1, =0x40000008
    movs r0, #0x5C
    str r0, [r1]
    b IRQ0_Handler
    .size SVC_Handler, . - SVC_Handler
    .pool

/* Exception entry and return seen from both sides, with exact register values. */
    .syntax unified
    .thumb
    .text

/* Thread side: known values in the caller-saved registers, pend IRQ0, then report what
   the registers hold after the handler returned (they must be unchanged). */
    .global stacking_scenario
    .type stacking_scenario, %function
    .thumb_func
stacking_scenario:
    push {r4-r7, lr}
    ldr r7, =0x40000000
    ldr r4, =0x40000008
    mov r5, sp
    str r5, [r4]            /* log: SP before */
    ldr r0, =0x10
    ldr r1, =0x11
    ldr r2, =0x12
    ldr r3, =0x13
    ldr r5, =0x1C
    mov r12, r5
    movs r6, #16
    str r6, [r7]            /* pend IRQ0: taken after this block */
    b 1f
1:  str r0, [r4]
    str r1, [r4]
    str r2, [r4]
    str r3, [r4]
    mov r5, r12
    str r5, [r4]
    mov r5, sp
    str r5, [r4]            /* log: SP after (must equal SP before) */
    pop {r4-r7, pc}
    .size stacking_scenario, . - stacking_scenario

/* Same with SP at 4 mod 8: the frame is padded and xPSR bit 9 records it. */
    .global aligned_frame_scenario
    .type aligned_frame_scenario, %function
    .thumb_func
aligned_frame_scenario:
    push {r4-r7, lr}
    sub sp, sp, #4
    ldr r7, =0x40000000
    ldr r4, =0x40000008
    mov r5, sp
    str r5, [r4]
    movs r6, #16
    str r6, [r7]
    b 1f
1:  mov r5, sp
    str r5, [r4]
    add sp, sp, #4
    pop {r4-r7, pc}
    .size aligned_frame_scenario, . - aligned_frame_scenario

/* Handler side: log EXC_RETURN, SP and the eight stacked words, then clobber the
   caller-saved registers (the core must restore them from the frame). */
    .global IRQ0_Handler
    .type IRQ0_Handler, %function
    .thumb_func
IRQ0_Handler:
    ldr r1, =0x40000008
    mov r0, lr
    str r0, [r1]
    mov r0, sp
    str r0, [r1]
    ldr r2, [sp, #0]
    str r2, [r1]
    ldr r2, [sp, #4]
    str r2, [r1]
    ldr r2, [sp, #8]
    str r2, [r1]
    ldr r2, [sp, #12]
    str r2, [r1]
    ldr r2, [sp, #16]
    str r2, [r1]
    ldr r2, [sp, #20]
    str r2, [r1]
    ldr r2, [sp, #24]
    str r2, [r1]
    ldr r2, [sp, #28]
    str r2, [r1]
    movs r0, #0
    movs r1, #0
    movs r2, #0
    movs r3, #0
    mov r12, r0
    bx lr
    .size IRQ0_Handler, . - IRQ0_Handler
    .pool

/* A function-typed absolute symbol, as a link can define one (a library's entry point
   set to a constant): it names no code. */
    .global absolute_function
    .type absolute_function, %function
    .set absolute_function, 1

/* UsageFault cases, one function each: uint32_t f(volatile uint32_t* scratch). r1 and r2
   hold 0x11111111 and 0x22222222, r3 = scratch + 1 (misaligned); the instruction at
   usage_insn_<kind> faults and must have no effect (r1 comes back unchanged, scratch is
   not written). Position-independent (no literal pools), so they also run copied to
   SRAM; usage_end_<kind> marks each one's end. */
    .macro usage_case kind
    .global usage_\kind
    .type usage_\kind, %function
    .thumb_func
usage_\kind:
    push {r4, r5, lr}
    movw r1, #0x1111
    movt r1, #0x1111
    movw r2, #0x2222
    movt r2, #0x2222
    adds r3, r0, #1
    .endm
    .macro usage_end kind
    mov r0, r1
    pop {r4, r5, pc}
    .global usage_end_\kind
usage_end_\kind:
    .size usage_\kind, . - usage_\kind
    .endm

    usage_case ldm
    .global usage_insn_ldm
usage_insn_ldm:
    ldm r3, {r1, r2}
    usage_end ldm

    usage_case stm
    .global usage_insn_stm
usage_insn_stm:
    stm r3!, {r1, r2}
    usage_end stm

    usage_case ldrd
    .global usage_insn_ldrd
usage_insn_ldrd:
    ldrd r1, r2, [r3]
    usage_end ldrd

    usage_case strd
    .global usage_insn_strd
usage_insn_strd:
    strd r1, r2, [r3]
    usage_end strd

    usage_case ldrex
    .global usage_insn_ldrex
usage_insn_ldrex:
    ldrex r1, [r3]
    usage_end ldrex

    usage_case strex
    .global usage_insn_strex
usage_insn_strex:
    strex r1, r2, [r3]
    usage_end strex

    usage_case ldrexh
    .global usage_insn_ldrexh
usage_insn_ldrexh:
    ldrexh r1, [r3]
    usage_end ldrexh

/* With CCR.DIV_0_TRP set by the caller. */
    usage_case udiv
    movs r4, #0
    .global usage_insn_udiv
usage_insn_udiv:
    udiv r1, r2, r4
    usage_end udiv

/* With CCR.UNALIGN_TRP set by the caller: a load, a store, a post-indexed store. */
    usage_case ldr
    .global usage_insn_ldr
usage_insn_ldr:
    ldr r1, [r3]
    usage_end ldr

    usage_case str
    .global usage_insn_str
usage_insn_str:
    str r2, [r3]
    usage_end str

    usage_case strh
    .global usage_insn_strh
usage_insn_strh:
    strh r2, [r3], #2
    mov r1, r3           /* r3 must not have moved: r1 = scratch + 1 */
    subs r1, r1, r0
    usage_end strh

/* The trap switched on in the same code, made sure by DSB and ISB (architecture manual:
   a change of CCR applies after a context synchronisation); the next load faults. */
    usage_case ldr_after_isb
    movw r5, #0xED14
    movt r5, #0xE000
    movs r4, #8          /* CCR.UNALIGN_TRP */
    str r4, [r5]
    dsb
    isb
    .global usage_insn_ldr_after_isb
usage_insn_ldr_after_isb:
    ldr r1, [r3]
    usage_end ldr_after_isb

    usage_case udf
    .global usage_insn_udf
usage_insn_udf:
    udf #5
    usage_end udf

/* A branch to an even address: the instruction there faults (INVSTATE) with its
   address stacked; the handler sets the Thumb bit again and goes on after it. */
    usage_case bx_even
    adr r4, usage_insn_bx_even
    bx r4
    .balign 4
    .global usage_insn_bx_even
usage_insn_bx_even:
    nop
    nop
    usage_end bx_even

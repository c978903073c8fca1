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

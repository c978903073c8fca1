"""What the target image may use. The build fails above any of these (image_size.py).

The static RAM limit leaves the main stack out: that is the linker script's fixed 1 KiB
at the top of SRAM. The stack bound is the worst case of stack_bound.py, and must stay
well inside that stack.
"""

FLASH_LIMIT = 10 * 1024  # bytes of flash: code, constants and the initial values of .data
STATIC_RAM_LIMIT = 2 * 1024  # bytes of SRAM for .data + .bss
STACK_BOUND_LIMIT = 600  # bytes, worst case of thread mode + SysTick + one DIO interrupt

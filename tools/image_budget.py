"""What the target image may use. The build fails above any limit (image_size.py).

The static RAM limit leaves the main stack out: that is the linker script's fixed 1 KiB
at the top of SRAM. The stack bound is the worst case of stack_bound.py, and must stay
well inside that stack.
"""

# Bytes of flash: code, constants and the initial values of .data. The image is meant to
# fit 10 KiB; until the driver's register sequences shrink it that far, the build holds
# the line at 11 KiB and the report shows the distance to the goal.
FLASH_GOAL = 10 * 1024
FLASH_LIMIT = 11 * 1024
# Bytes of SRAM for .data + .bss, room for a console transmit queue of up to 512 bytes
# included.
STATIC_RAM_LIMIT = 2 * 1024
# Bytes, worst case of thread mode + SysTick + one DIO interrupt.
STACK_BOUND_LIMIT = 600

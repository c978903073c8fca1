"""What the target images may use. The build fails above any limit (image_size.py).

The static RAM limit leaves the main stack out: that is the linker script's fixed 1 KiB
at the top of SRAM. The stack bound is the worst case of stack_bound.py, and must stay
well inside that stack.
"""

# Bytes of flash: code, constants and the initial values of .data. The firmware must fit
# 10 KiB. The FSK link test image (the same firmware with the FSK test application, a
# test tool rather than the product) may take 11 KiB; the 10 KiB goal is printed beside
# its limit.
FLASH_GOAL = 10 * 1024
FLASH_LIMITS = {
    "loraprobe.elf": FLASH_GOAL,
    "loraprobe-fsk.elf": 11 * 1024,
}
# Any other image.
FLASH_LIMIT = 11 * 1024


def flash_limit(image_name):
    """The flash limit of the image file `image_name` (a file name, no directory)."""
    return FLASH_LIMITS.get(image_name, FLASH_LIMIT)


# Bytes of SRAM for .data + .bss, room for a console transmit queue of up to 512 bytes
# included.
STATIC_RAM_LIMIT = 2 * 1024
# Bytes, worst case of thread mode + SysTick + one DIO interrupt.
STACK_BOUND_LIMIT = 600

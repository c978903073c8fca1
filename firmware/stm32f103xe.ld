/* STM32F103xE: 512 KiB flash at 0x08000000, 64 KiB SRAM at 0x20000000.
 * The main stack (1 KiB) sits at the top of SRAM, below it .data and .bss; there is no
 * heap. _sstack/_estack bound the stack so a debugger or the emulator can paint it and
 * measure the high-water mark. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

_stack_size = 1K;
_estack = ORIGIN(RAM) + LENGTH(RAM);
_sstack = _estack - _stack_size;

SECTIONS
{
    /* The core fetches the initial SP and the reset vector from address 0 (aliased to
     * the start of flash). */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        *(.srodata .srodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Constructors run by the reset handler (none are expected; kept for correctness). */
    .init_array :
    {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    /* Initialised statics: run in RAM, loaded from flash right after the code. */
    .data :
    {
        . = ALIGN(4);
        _sdata = .;
        *(.data .data.* .gnu.linkonce.d.*)
        *(.sdata .sdata.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    /* Thread-local storage (picolibc's errno lives there). Nothing the firmware links
     * uses it, and the reset handler does not set up a TLS block: the assertion below
     * turns a future use into a link error instead of a silent fault. */
    .tdata :
    {
        __tdata_start = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
        __tdata_end = .;
    } > RAM AT > FLASH
    .tbss (NOLOAD) :
    {
        __tbss_start = .;
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
        *(.tcommon)
        __tbss_end = .;
    } > RAM
    __tls_base = __tdata_start;
    __arm32_tls_tcb_offset = 0;

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        _sbss = .;
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(.sbss .sbss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* The main stack occupies the top 1 KiB of SRAM (_sstack.._estack). It is not an
     * output section, so the memory-usage report shows what the statics really use;
     * the assertion keeps the statics out of it. */
    ASSERT(_ebss <= _sstack, "statics overlap the main stack")
    ASSERT(SIZEOF(.tdata) == 0 && SIZEOF(.tbss) == 0, "thread-local data is not set up")

    /DISCARD/ :
    {
        *(.note.GNU-stack)
        *(.gnu_debuglink)
        *(.comment)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

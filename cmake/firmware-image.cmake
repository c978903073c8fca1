# The images that are flashed.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# One image per application: <stem>.elf, .bin, .hex, a linker map, and the flash, static
# RAM and worst-case stack figures checked against the budget (tools/image_size.py).
#
# Whole-program optimisation: each image is compiled once more at link time, which drops
# unused driver operations and data and inlines across modules. The link-time units
# write their own stack usage records (<stem>.elf.ltrans<N>.ltrans.su), which the stack
# bound reads; stale ones from an earlier link are removed first. The debug information
# (not flashed) tells the stack bound which source function an indirect call came from
# after inlining moved it.
set(LORAPROBE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/stm32f103xe.ld)
function(lp_add_image stem)
    add_executable(${stem}.elf ${ARGN} ${LORAPROBE_FW_TARGET_ONLY})
    target_include_directories(${stem}.elf PRIVATE ${LORAPROBE_FW_INCLUDES})
    target_link_options(${stem}.elf PRIVATE
        -T${LORAPROBE_LINKER_SCRIPT}
        -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${stem}.map,--cref)
    set_target_properties(${stem}.elf PROPERTIES LINK_DEPENDS ${LORAPROBE_LINKER_SCRIPT})
    target_compile_options(${stem}.elf PRIVATE -flto -g
        # (measured on this image, each on its own: inlining small functions at every call
        # site and jump threading's duplicated paths each cost more flash than they save;
        # so do hoisting loop invariants and common code into registers held across the
        # function: -24 and -8 B. Leaving out the second scheduling pass would save a few
        # bytes more, but its order of a function's first instructions hides the end of
        # the prologue from gdb, whose breakpoints then stop before it and whose `step`
        # no longer enters the first call.)
        -fno-inline-small-functions -fno-thread-jumps -fno-move-loop-invariants
        -fno-code-hoisting)
    target_link_options(${stem}.elf PRIVATE -flto -g -fstack-usage)
    add_custom_command(TARGET ${stem}.elf PRE_LINK
        COMMAND ${CMAKE_COMMAND} -DLORAPROBE_ELF=$<TARGET_FILE:${stem}.elf>
                -P ${CMAKE_SOURCE_DIR}/cmake/remove-lto-stack-usage.cmake)
    add_custom_command(TARGET ${stem}.elf POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${stem}.elf> ${CMAKE_CURRENT_BINARY_DIR}/${stem}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${stem}.elf> ${CMAKE_CURRENT_BINARY_DIR}/${stem}.hex
        COMMAND ${Python3_EXECUTABLE} -B ${CMAKE_SOURCE_DIR}/tools/image_size.py $<TARGET_FILE:${stem}.elf>
        COMMENT "${stem}.bin, ${stem}.hex, flash/RAM/stack budget (tools/image_size.py)")
endfunction()

lp_add_image(loraprobe ${LORAPROBE_FW_SOURCES})
# The FSK link test, for a board (or the emulator) on an FSK link.
lp_add_image(loraprobe-fsk ${LORAPROBE_FSK_FW_SOURCES})

# Flashing a real board: `cmake --build --preset stm32 --target flash`.
find_program(LORAPROBE_OPENOCD openocd)
find_program(LORAPROBE_STFLASH st-flash)
if(LORAPROBE_OPENOCD)
    add_custom_target(flash
        COMMAND ${LORAPROBE_OPENOCD} -f interface/stlink.cfg -f target/stm32f1x.cfg
                -c "program $<TARGET_FILE:loraprobe.elf> verify reset exit"
        DEPENDS loraprobe.elf USES_TERMINAL VERBATIM)
elseif(LORAPROBE_STFLASH)
    add_custom_target(flash
        COMMAND ${LORAPROBE_STFLASH} --reset write ${CMAKE_CURRENT_BINARY_DIR}/loraprobe.bin 0x08000000
        DEPENDS loraprobe.elf USES_TERMINAL VERBATIM)
else()
    add_custom_target(flash
        COMMAND ${CMAKE_COMMAND} -E echo "No flasher found: install openocd or stlink-tools (st-flash)."
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
endif()

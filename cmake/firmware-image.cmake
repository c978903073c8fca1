# The image that is flashed: loraprobe.elf, .bin, .hex, a linker map and a size report.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# One image per application: <stem>.elf, .bin, .hex, a linker map, a size report and the
# worst-case stack bound.
set(LORAPROBE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/stm32f103xe.ld)
function(lp_add_image stem)
    add_executable(${stem}.elf ${ARGN} ${LORAPROBE_FW_TARGET_ONLY})
    target_include_directories(${stem}.elf PRIVATE ${LORAPROBE_FW_INCLUDES})
    target_link_options(${stem}.elf PRIVATE
        -T${LORAPROBE_LINKER_SCRIPT}
        -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${stem}.map,--cref)
    set_target_properties(${stem}.elf PROPERTIES LINK_DEPENDS ${LORAPROBE_LINKER_SCRIPT})
    add_custom_command(TARGET ${stem}.elf POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${stem}.elf> ${CMAKE_CURRENT_BINARY_DIR}/${stem}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${stem}.elf> ${CMAKE_CURRENT_BINARY_DIR}/${stem}.hex
        COMMAND ${CMAKE_SIZE} --format=berkeley $<TARGET_FILE:${stem}.elf>
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/stack_bound.py $<TARGET_FILE:${stem}.elf>
                --build-dir ${CMAKE_BINARY_DIR} --indirect ${CMAKE_SOURCE_DIR}/tools/stack_indirect.txt
                --limit 1024
        COMMENT "${stem}.bin, ${stem}.hex, size report and worst-case stack bound")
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
        DEPENDS loraprobe.elf USES_TERMINAL)
elseif(LORAPROBE_STFLASH)
    add_custom_target(flash
        COMMAND ${LORAPROBE_STFLASH} --reset write ${CMAKE_CURRENT_BINARY_DIR}/loraprobe.bin 0x08000000
        DEPENDS loraprobe.elf USES_TERMINAL)
else()
    add_custom_target(flash
        COMMAND ${CMAKE_COMMAND} -E echo "No flasher found: install openocd or stlink-tools (st-flash)."
        COMMAND ${CMAKE_COMMAND} -E false)
endif()

# The image that is flashed: loraprobe.elf, .bin, .hex, a linker map and a size report.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(loraprobe.elf ${LORAPROBE_FW_SOURCES} ${LORAPROBE_FW_TARGET_ONLY})
target_include_directories(loraprobe.elf PRIVATE ${LORAPROBE_FW_INCLUDES})
set(LORAPROBE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/stm32f103xe.ld)
target_link_options(loraprobe.elf PRIVATE
    -T${LORAPROBE_LINKER_SCRIPT}
    -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/loraprobe.map,--cref)
set_target_properties(loraprobe.elf PROPERTIES LINK_DEPENDS ${LORAPROBE_LINKER_SCRIPT})

add_custom_command(TARGET loraprobe.elf POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:loraprobe.elf> ${CMAKE_CURRENT_BINARY_DIR}/loraprobe.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:loraprobe.elf> ${CMAKE_CURRENT_BINARY_DIR}/loraprobe.hex
    COMMAND ${CMAKE_SIZE} --format=berkeley $<TARGET_FILE:loraprobe.elf>
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/stack_bound.py $<TARGET_FILE:loraprobe.elf>
            --build-dir ${CMAKE_BINARY_DIR} --indirect ${CMAKE_SOURCE_DIR}/tools/stack_indirect.txt
            --limit 1024
    COMMENT "loraprobe.bin, loraprobe.hex, size report and worst-case stack bound")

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

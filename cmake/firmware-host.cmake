# The firmware as a host library. Same sources as the image; the mmio seam and the core
# operations call into the virtual MCU, and `main` is renamed so that the simulator owns
# the process entry point. printf/fputc are renamed so the firmware's console never
# reaches the PC's stdout but ends in its own fputc and the USART1 model.
add_library(loraprobe_firmware STATIC ${LORAPROBE_FW_SOURCES} ${LORAPROBE_FW_HOST_ONLY})
target_include_directories(loraprobe_firmware PUBLIC ${LORAPROBE_FW_INCLUDES})
target_compile_definitions(loraprobe_firmware PUBLIC LORAPROBE_HOST=1)
# The renaming of printf/fputc is a forced header rather than -D: <cstdio> #undefs both
# names, which would silently undo a -D rename (see Hal/host/host_stdio.h).
target_compile_options(loraprobe_firmware PRIVATE -fno-exceptions -fno-rtti -fno-builtin
    -include ${CMAKE_CURRENT_SOURCE_DIR}/Hal/host/host_stdio.h)
set_source_files_properties(
    ${CMAKE_CURRENT_SOURCE_DIR}/Src/main.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Src/startup_stm32f103xe.cpp
    PROPERTIES COMPILE_DEFINITIONS "main=lp_firmware_main")

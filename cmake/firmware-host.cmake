# The firmware as a host library. Same sources as the image; the mmio seam and the core
# operations call into the virtual MCU, and `main` is renamed so that the simulator owns
# the process entry point. printf/fputc are renamed so the firmware's console never
# reaches the PC's stdout but ends in its own fputc and the USART1 model.
set_property(GLOBAL PROPERTY LORAPROBE_FW_HOST_SOURCES ${LORAPROBE_FW_SOURCES})
set_property(GLOBAL PROPERTY LORAPROBE_FSK_FW_HOST_SOURCES ${LORAPROBE_FSK_FW_SOURCES})
set_property(GLOBAL PROPERTY LORAPROBE_FW_HOST_ONLY ${LORAPROBE_FW_HOST_ONLY})
set_property(GLOBAL PROPERTY LORAPROBE_FW_HOST_INCLUDES ${LORAPROBE_FW_INCLUDES})

# Defines a host build of the firmware as the static library NAME, from the one source
# list (or the application's SOURCES, for another test application). DEFINITIONS and
# OPTIONS make a variant (e.g. a test build with a guard compiled out). Source properties
# are per directory: main is renamed where this is called.
function(loraprobe_firmware_host_library name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;DEFINITIONS;OPTIONS")
    if(ARG_SOURCES)
        set(sources ${ARG_SOURCES})
    else()
        get_property(sources GLOBAL PROPERTY LORAPROBE_FW_HOST_SOURCES)
    endif()
    get_property(host_only GLOBAL PROPERTY LORAPROBE_FW_HOST_ONLY)
    get_property(includes GLOBAL PROPERTY LORAPROBE_FW_HOST_INCLUDES)
    set(fw ${PROJECT_SOURCE_DIR}/firmware)
    add_library(${name} STATIC ${sources} ${host_only})
    target_include_directories(${name} PUBLIC ${includes})
    target_compile_definitions(${name} PUBLIC LORAPROBE_HOST=1 PRIVATE ${ARG_DEFINITIONS})
    # The renaming of printf/fputc is a forced header rather than -D: <cstdio> #undefs both
    # names, which would silently undo a -D rename (see Hal/host/host_stdio.h).
    target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -fno-builtin
        -include ${fw}/Hal/host/host_stdio.h ${ARG_OPTIONS})
    set_source_files_properties(${fw}/Src/main.cpp ${fw}/Src/startup_stm32f103xe.cpp
        PROPERTIES COMPILE_DEFINITIONS "main=lp_firmware_main")
endfunction()

loraprobe_firmware_host_library(loraprobe_firmware)
loraprobe_firmware_host_library(loraprobe_fsk_firmware SOURCES ${LORAPROBE_FSK_FW_SOURCES})

# CPU and language flags of every target translation unit.
set(LORAPROBE_CPU_FLAGS "-mcpu=cortex-m3 -mthumb -mfloat-abi=soft")
set(LORAPROBE_COMMON_FLAGS
    "${LORAPROBE_CPU_FLAGS} --specs=picolibc.specs -DPICOLIBC_INTEGER_PRINTF_SCANF -ffunction-sections -fdata-sections -fstack-usage -Wall -Wextra -Werror")
set(CMAKE_C_FLAGS_INIT "${LORAPROBE_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${LORAPROBE_COMMON_FLAGS} -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${LORAPROBE_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${LORAPROBE_CPU_FLAGS} -nostartfiles -Wl,--gc-sections -Wl,--print-memory-usage")
# (the picolibc specs and the integer printf come with the compile flags, which the link
# line repeats; naming the specs twice makes the driver fail)
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os")

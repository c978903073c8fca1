# Compiler flags of every host build (firmware library, simulator, tests).
#
# Asserts stay on in the optimised builds with debug information: RelWithDebInfo would
# otherwise add -DNDEBUG.
foreach(lang C CXX)
    string(REGEX REPLACE " *-DNDEBUG" "" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
           "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()

add_compile_options(-Wall -Wextra -Werror)
# GCC 12 at -O2 with the sanitizers reports maybe-uninitialized values inside libstdc++
# (std::function, std::regex, std::vector copies) that are not there; keep the warning
# visible, but do not let the library's false positives fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=maybe-uninitialized)
    # Likewise at -O3 (the release preset) for -Wrestrict inside std::string's inlined
    # operator+ (GCC bug 105329).
    add_compile_options($<$<CONFIG:Release>:-Wno-error=restrict>)
endif()
if(LORAPROBE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=address,undefined)
endif()

# Removes the stack usage records of an earlier link of LORAPROBE_ELF, so that the stack
# bound never reads a link-time unit that the current link no longer has.
file(GLOB stale "${LORAPROBE_ELF}.ltrans*.su")
if(stale)
    file(REMOVE ${stale})
endif()

# Runs one scenario and compares its console with the expected one, byte for byte.
# -DSIM=program -DSCENARIO=file.json -DEXPECTED=file.console -DACTUAL=where to keep the output
execute_process(COMMAND ${SIM} --scenario ${SCENARIO}
                OUTPUT_FILE ${ACTUAL}
                ERROR_VARIABLE stderr
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SCENARIO}: loraprobe-sim exited with ${status}\n${stderr}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${EXPECTED} ${ACTUAL}
                RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${SCENARIO}: console differs from ${EXPECTED}; got ${ACTUAL}:\n"
                        "diff -u ${EXPECTED} ${ACTUAL}")
endif()

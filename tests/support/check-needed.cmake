# cmake -DREADELF=... -DPROGRAM=... -DFORBIDDEN=<regex> -P check-needed.cmake
# Fails when the program's dynamic section lists a shared object matching FORBIDDEN, or when
# it lists none at all (then the reading failed).
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" RESULT_VARIABLE status
    OUTPUT_VARIABLE section ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -d ${PROGRAM} failed: ${errors}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${section}")
if(NOT entries)
    message(FATAL_ERROR "${PROGRAM} lists no shared objects: is it a dynamic program?")
endif()
set(bad "")
foreach(entry ${entries})
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
    if(library MATCHES "${FORBIDDEN}")
        list(APPEND bad "${library}")
    endif()
endforeach()
if(bad)
    message(FATAL_ERROR "${PROGRAM} loads ${bad}: the service must not link these")
endif()

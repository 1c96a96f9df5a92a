# cmake -DPROGRAM=... -DFORBIDDEN=<regex> -P check-strings.cmake
# Fails when the program's bytes hold a printable string matching FORBIDDEN.
if(NOT EXISTS "${PROGRAM}")
    message(FATAL_ERROR "${PROGRAM} does not exist")
endif()
file(STRINGS "${PROGRAM}" found REGEX "${FORBIDDEN}")
if(found)
    list(REMOVE_DUPLICATES found)
    message(FATAL_ERROR "${PROGRAM} holds the test hooks' strings: ${found}")
endif()

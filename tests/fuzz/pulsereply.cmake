sentrel_fuzz_target(pulsereply
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulsereply.cpp
    LIBS sentrel_platform)

sentrel_fuzz_target(machsenders
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/machsenders.cpp
    LIBS sentrel_xpc_core)

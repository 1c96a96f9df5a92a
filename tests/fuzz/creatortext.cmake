sentrel_fuzz_target(creatortext
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/creatortext.cpp
    LIBS sentrel_xpc_core)

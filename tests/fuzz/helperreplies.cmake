sentrel_fuzz_target(helperreplies
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/helperreplies.cpp
    LIBS sentrel_xpc_core)

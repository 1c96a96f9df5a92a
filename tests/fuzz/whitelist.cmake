sentrel_fuzz_target(whitelist SOURCES "${CMAKE_CURRENT_LIST_DIR}/whitelist.cpp" LIBS sentrel_xpc_core)

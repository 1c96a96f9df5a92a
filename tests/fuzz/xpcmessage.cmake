sentrel_fuzz_target(xpcmessage SOURCES "${CMAKE_CURRENT_LIST_DIR}/xpcmessage.cpp" LIBS sentrel_platform)

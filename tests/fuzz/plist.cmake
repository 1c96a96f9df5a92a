sentrel_fuzz_target(plist SOURCES ${CMAKE_CURRENT_LIST_DIR}/plist.cpp LIBS sentrel_platform)

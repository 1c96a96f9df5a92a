sentrel_fuzz_target(displaytext SOURCES ${CMAKE_CURRENT_LIST_DIR}/displaytext.cpp LIBS sentrel_platform)

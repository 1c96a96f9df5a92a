sentrel_fuzz_target(terminalanswer SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminalanswer.cpp LIBS sentrel_platform)

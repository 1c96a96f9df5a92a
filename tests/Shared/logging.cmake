sentrel_test(shared_logging SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoggingTest.cpp
             LIBS sentrel_shared LABELS shared)

sentrel_test(shared_exception SOURCES ${CMAKE_CURRENT_LIST_DIR}/ExceptionTest.cpp
             LIBS sentrel_shared LABELS shared)

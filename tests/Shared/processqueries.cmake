sentrel_test(shared_processqueries SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessQueriesTest.cpp
             LIBS sentrel_shared LABELS shared)

sentrel_test(shared_loginitem SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginItemTest.cpp
             LIBS sentrel_shared LABELS shared)

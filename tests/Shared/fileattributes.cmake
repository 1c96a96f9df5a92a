sentrel_test(shared_fileattributes SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileAttributesTest.cpp
             LIBS sentrel_shared LABELS shared)

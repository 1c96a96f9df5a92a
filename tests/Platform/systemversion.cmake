sentrel_test(platform_systemversion SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemVersionTest.cpp
             LIBS sentrel_platform LABELS platform)

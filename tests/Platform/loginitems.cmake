sentrel_test(platform_loginitems SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginItemsTest.cpp
             LIBS sentrel_platform LABELS platform)

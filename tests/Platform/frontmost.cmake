sentrel_test(platform_frontmost SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrontmostTest.cpp
             LIBS sentrel_platform_x11 LABELS platform)

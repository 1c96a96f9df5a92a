sentrel_test(platform_consoleuser SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleUserTest.cpp
             LIBS sentrel_platform LABELS platform)

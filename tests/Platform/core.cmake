sentrel_test(platform_core_tests
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/PropertyListTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/DispatchTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/TaskTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/BundleTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ProcessesTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/DisplayTextTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/FileIOTest.cpp
    LIBS sentrel_platform
    LABELS unit)

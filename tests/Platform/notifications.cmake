sentrel_test(notifications_terminal_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TerminalNotificationCenterTest.cpp
    LIBS sentrel_platform
    LABELS unit)

# Needs dbus-daemon and python3-dbusmock at run time.
if(TARGET sentrel_platform_qt)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    sentrel_test(notifications_desktop_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopNotificationCenterTest.cpp
        LIBS sentrel_platform_qt sentrel_test_support_qt Qt6::Test
        LABELS integration dbus)
endif()

# Alerts and answers: the presenter with the centre and service doubles.
if(TARGET sentrel_agent_core)
    sentrel_test(alerts_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/AlertsTest.cpp
        LIBS sentrel_agent_core
        LABELS agent alerts)
endif()

# The same on a real notification server (dbus-daemon and python3-dbusmock at run time) with
# the real always-allow window on Qt's offscreen platform.
if(TARGET sentrel_agent_alert_windows AND TARGET sentrel_platform_qt)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    sentrel_test(alerts_desktop_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/AlertsDesktopTest.cpp
        LIBS sentrel_agent_alert_windows sentrel_platform_qt sentrel_test_support_qt Qt6::Test
        LABELS integration dbus)
    target_compile_definitions(alerts_desktop_test PRIVATE
        SENTREL_HELPER_RESOURCES="${SENTREL_HELPER_APP}/Contents/Resources")
endif()

# Not a test: an alert as the desktop's notification server shows it (scripts/screenshots.sh).
if(TARGET sentrel_platform_qt)
    add_executable(alert_screenshot ${CMAKE_CURRENT_LIST_DIR}/AlertScreenshot.cpp)
    target_link_libraries(alert_screenshot PRIVATE sentrel_platform_qt)
endif()

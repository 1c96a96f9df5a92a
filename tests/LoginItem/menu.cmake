# The tray menu: its items, and "Quit" with real processes.
sentrel_test(menu_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MenuTest.cpp
    LIBS sentrel_agent_app
    LABELS unit gui)
target_compile_definitions(menu_tests PRIVATE
    SENTREL_AGENT_RESOURCES="${CMAKE_CURRENT_LIST_DIR}/../../LoginItem/Resources")

# Root in a private mount and process namespace (skipped when not root).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(menu_quit_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MenuQuitTest.cpp
    LIBS sentrel_agent_app
    LABELS e2e root gui)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

# Not a test: draws the menu on a real display for the documentation's screenshot
# (xvfb-run menu_screenshot docs/menu.png).
add_executable(menu_screenshot ${CMAKE_CURRENT_LIST_DIR}/MenuScreenshot.cpp)
target_link_libraries(menu_screenshot PRIVATE sentrel_agent_app)

# Not a test: the tray image of each state in a real tray (scripts/screenshots.sh).
add_executable(tray_screenshot ${CMAKE_CURRENT_LIST_DIR}/TrayScreenshot.cpp)
target_link_libraries(tray_screenshot PRIVATE sentrel_agent_app)

# The tray item through a StatusNotifierItem host (Xvfb, dbus-daemon, python3-dbusmock).
find_package(Qt6 REQUIRED COMPONENTS DBus Test)
sentrel_test(tray_sni_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TraySniTest.cpp
    LIBS sentrel_agent_app Qt6::DBus Qt6::Test
    LABELS gui)
target_compile_definitions(tray_sni_tests PRIVATE
    SENTREL_AGENT_RESOURCES="${CMAKE_CURRENT_LIST_DIR}/../../LoginItem/Resources")

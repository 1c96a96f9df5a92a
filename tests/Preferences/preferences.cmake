# The product's preferences window.
sentrel_test(preferences_window_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreferencesWindowTest.cpp
    LIBS sentrel_preferences_window
    LABELS unit gui)

# Not a test: the window with its allow-list for the documentation (scripts/screenshots.sh).
add_executable(preferences_screenshot ${CMAKE_CURRENT_LIST_DIR}/PreferencesScreenshot.cpp)
target_link_libraries(preferences_screenshot PRIVATE sentrel_preferences_window)

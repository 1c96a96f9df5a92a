# The product's preferences window.
sentrel_test(preferences_window_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreferencesWindowTest.cpp
    LIBS sentrel_preferences_window
    LABELS unit gui)

# The agent's windows on Qt's offscreen platform, from the interface files in the built bundle.
if(TARGET sentrel_agent_windows)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    sentrel_test(windows_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowsTest.cpp
        LIBS sentrel_agent_windows Qt6::Test
        LABELS unit gui)
    target_compile_definitions(windows_tests PRIVATE
        SENTREL_HELPER_RESOURCES="${SENTREL_HELPER_APP}/Contents/Resources")
endif()

# Not a test: pictures of the windows for docs/ (run it under xvfb-run).
if(TARGET sentrel_agent_windows)
    add_executable(window_screenshots ${CMAKE_CURRENT_LIST_DIR}/WindowScreenshots.cpp)
    target_link_libraries(window_screenshots PRIVATE sentrel_agent_windows)
    target_compile_definitions(window_screenshots PRIVATE
        SENTREL_HELPER_RESOURCES="${SENTREL_HELPER_APP}/Contents/Resources")
endif()

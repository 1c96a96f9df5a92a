# The installer's windows under an offscreen Qt, from the real interface files.
if(TARGET sentrel_installer_gui)
    add_library(installer_window_support STATIC ${CMAKE_CURRENT_LIST_DIR}/WindowTestSupport.cpp)
    target_link_libraries(installer_window_support PUBLIC sentrel_installer_gui)
    target_include_directories(installer_window_support PUBLIC "${PROJECT_SOURCE_DIR}")
    target_compile_definitions(installer_window_support PUBLIC
        SENTREL_INSTALLER_RESOURCES="${PROJECT_SOURCE_DIR}/Installer/Resources")
    sentrel_test(installer_window_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowsTest.cpp
        LIBS installer_window_support
        LABELS gui)
endif()

# Pictures of the windows for the docs (run under xvfb-run), not a test.
if(TARGET installer_window_support)
    add_executable(installer_window_screenshots ${CMAKE_CURRENT_LIST_DIR}/WindowScreenshots.cpp)
    target_link_libraries(installer_window_screenshots PRIVATE installer_window_support)
endif()

# The installer executable, black-box, as root in a private namespace.
if(TARGET Sentrel-Installer)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
    sentrel_test(installer_cli_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommandLineTest.cpp
        LIBS installer_test_sandbox sentrel_platform
        LABELS root)
    unset(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(installer_cli_tests PRIVATE
        SENTREL_INSTALLER_EXECUTABLE="$<TARGET_FILE:Sentrel-Installer>"
        SENTREL_ASSEMBLED_INSTALLER="$<TARGET_FILE:Sentrel-Installer>"
        SENTREL_ASSEMBLED_PRODUCT="${SENTREL_PRODUCT_APP}")
    add_dependencies(installer_cli_tests Sentrel-Installer)
endif()

# The window mode as root on a display without a session bus.
if(TARGET Sentrel-Installer)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
    sentrel_test(installer_window_session_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowSessionTest.cpp
        LIBS installer_test_sandbox sentrel_platform
        LABELS root)
    unset(CMAKE_CROSSCOMPILING_EMULATOR)
    target_compile_definitions(installer_window_session_tests PRIVATE
        SENTREL_INSTALLER_EXECUTABLE="$<TARGET_FILE:Sentrel-Installer>")
    add_dependencies(installer_window_session_tests Sentrel-Installer)
endif()

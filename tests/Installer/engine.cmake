# The engine against real system paths: every test runs as root in a private mount and
# process namespace (skipped when not root).
add_executable(installer_fixture_agent ${CMAKE_CURRENT_LIST_DIR}/FixtureAgent.cpp)

add_library(installer_test_sandbox STATIC ${CMAKE_CURRENT_LIST_DIR}/InstallerSandbox.cpp)
target_link_libraries(installer_test_sandbox PUBLIC sentrel_test_support sentrel_shared GTest::gtest)
target_compile_definitions(installer_test_sandbox PUBLIC
    SENTREL_FIXTURE_AGENT="$<TARGET_FILE:installer_fixture_agent>"
    SENTREL_DESKTOP_FILES="${PROJECT_SOURCE_DIR}/products/desktop")
add_dependencies(installer_test_sandbox installer_fixture_agent)

set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(installer_engine_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigureTest.cpp
    LIBS sentrel_installer_core installer_test_sandbox
    LABELS root)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(installer_elevation_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ElevationTest.cpp
    LIBS sentrel_installer_core installer_test_sandbox
    LABELS root)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

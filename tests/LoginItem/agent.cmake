# The agent application: preferences, command line (black box), session, start-up.
sentrel_test(agent_preferences_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentPreferencesTest.cpp
    LIBS sentrel_preferences_file
    LABELS unit)

# Root in a private mount and process namespace (skipped when not root).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(agent_cli_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentCommandLineTest.cpp
    LIBS sentrel_platform sentrel_shared
    LABELS blackbox root)
target_compile_definitions(agent_cli_tests PRIVATE
    SENTREL_AGENT_EXECUTABLE="${SENTREL_HELPER_APP}/Contents/MacOS/Sentrel Helper"
    SENTREL_AGENT_BUNDLE="${SENTREL_HELPER_APP}")
add_dependencies(agent_cli_tests sentrel_agent)

sentrel_test(agent_session_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentSessionTest.cpp
    LIBS sentrel_agent_app
    LABELS unit root)

unset(CMAKE_CROSSCOMPILING_EMULATOR)

sentrel_test(agent_startup_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentStartupTest.cpp
    LIBS sentrel_agent_app
    LABELS unit gui)

sentrel_test(agent_heartbeat_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HeartbeatTest.cpp
    LIBS sentrel_agent_app
    LABELS unit)

sentrel_test(agent_single_instance_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTest.cpp
    LIBS sentrel_agent_app
    LABELS unit)

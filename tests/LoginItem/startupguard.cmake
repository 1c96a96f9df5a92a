sentrel_test(agent_startup_guard
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupGuardTest.cpp
    LIBS sentrel_agent_app
    LABELS agent)

# The shipped agent started under a tracer, in the private namespace (for its system log).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(agent_traced_start
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentTracedStartTest.cpp
    LIBS sentrel_shared
    LABELS blackbox)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(agent_traced_start PRIVATE
    SENTREL_AGENT_EXECUTABLE="${SENTREL_HELPER_APP}/Contents/MacOS/Sentrel Helper")
add_dependencies(agent_traced_start sentrel_agent)

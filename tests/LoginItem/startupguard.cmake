sentrel_test(agent_startup_guard
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupGuardTest.cpp
    LIBS sentrel_agent_app
    LABELS agent)

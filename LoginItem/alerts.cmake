# What the alert code needs of Qt: the always-allow window as it opens it, and the session's
# notification centre. The alert code itself is Qt-free and lives in the agent's core library.
add_library(sentrel_agent_alert_windows STATIC
    ${CMAKE_CURRENT_LIST_DIR}/RememberWindowOpener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AgentAlerts.cpp)
target_link_libraries(sentrel_agent_alert_windows PUBLIC sentrel_agent_windows sentrel_agent_core
    sentrel_platform_qt)

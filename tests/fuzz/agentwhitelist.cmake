if(TARGET sentrel_agent_core)
    sentrel_fuzz_target(agentwhitelist SOURCES "${CMAKE_CURRENT_LIST_DIR}/agentwhitelist.cpp"
                        LIBS sentrel_agent_core)
endif()

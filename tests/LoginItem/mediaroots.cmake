# Where the agent looks for capture devices.
if(TARGET sentrel_agent_core)
    sentrel_test(agent_media_roots_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaRootsTest.cpp
        LIBS sentrel_agent_core
        LABELS unit)
endif()

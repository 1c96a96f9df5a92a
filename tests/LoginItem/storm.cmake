# The monitor under a flapping device, with the media and service doubles.
if(TARGET sentrel_agent_core)
    sentrel_test(monitor_storm_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorStormTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
endif()

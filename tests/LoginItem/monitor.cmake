# The agent's monitor with the media and service doubles (and, once, the real media layer on
# a fixture tree).
if(TARGET sentrel_agent_core)
    sentrel_test(monitor_startup_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorStartupTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
    sentrel_test(monitor_activation_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorActivationTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
    sentrel_test(monitor_devices_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorDevicesTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
    sentrel_test(monitor_gate_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorGateTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
endif()

# The monitor on the real transport against a service process that dies mid-query.
if(TARGET sentrel_agent_core)
    add_executable(monitor_service_stub ${CMAKE_CURRENT_LIST_DIR}/MonitorServiceStub.cpp)
    target_link_libraries(monitor_service_stub PRIVATE sentrel_platform)
    sentrel_test(monitor_service_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/MonitorServiceTest.cpp
        LIBS sentrel_agent_core
        LABELS agent monitor)
    target_compile_definitions(monitor_service_test PRIVATE
        MONITOR_SERVICE_STUB="$<TARGET_FILE:monitor_service_stub>")
    add_dependencies(monitor_service_test monitor_service_stub)
endif()

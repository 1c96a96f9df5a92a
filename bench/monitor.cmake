# The agent's monitor: node opened to handler running, and idle CPU cost.
if(TARGET sentrel_agent_core AND TARGET sentrel_test_support)
    add_executable(bench_monitor ${CMAKE_CURRENT_LIST_DIR}/MonitorBench.cpp)
    target_link_libraries(bench_monitor PRIVATE sentrel_agent_core sentrel_test_support
                          benchmark::benchmark)
endif()

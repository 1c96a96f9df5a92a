# The agent's monitor: node opened, substream or graph stream running, to the handler; idle CPU.
if(TARGET sentrel_agent_core AND TARGET sentrel_test_support)
    add_executable(bench_monitor ${CMAKE_CURRENT_LIST_DIR}/MonitorBench.cpp)
    target_link_libraries(bench_monitor PRIVATE sentrel_agent_core sentrel_test_support
                          benchmark::benchmark)
endif()

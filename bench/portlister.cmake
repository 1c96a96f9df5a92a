# The port lister's scan (Google Benchmark), and the comparison with lsof and ss -xp
# (bench/portlister_compare.py, run by hand; see docs/performance.md).
add_executable(bench_portlister
    ${CMAKE_CURRENT_LIST_DIR}/PortListerBench.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/HolderProcess.cpp)
target_link_libraries(bench_portlister PRIVATE sentrel_signals benchmark::benchmark)

add_executable(bench_enumerator ${CMAKE_CURRENT_LIST_DIR}/EnumeratorBench.cpp)
target_link_libraries(bench_enumerator PRIVATE sentrel_xpc_core benchmark::benchmark)

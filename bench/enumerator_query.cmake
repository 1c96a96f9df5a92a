# One Enumerator camera query, real port lister and /proc, at 300, 1,000 and 5,000 added
# sleeping processes (see docs/performance.md).
if(TARGET sentrel-portlister)
    add_executable(bench_enumerator_query ${CMAKE_CURRENT_LIST_DIR}/EnumeratorQueryBench.cpp)
    target_link_libraries(bench_enumerator_query PRIVATE sentrel_xpc_core benchmark::benchmark)
    target_compile_definitions(bench_enumerator_query PRIVATE
        SENTREL_BENCH_PORTLISTER="$<TARGET_FILE:sentrel-portlister>")
    add_dependencies(bench_enumerator_query sentrel-portlister)
endif()

# The service's checks on a running peer, and its repeat and first vetting, against a process
# named on the command line (bench/peer_vetting.sh runs it on the agent).
if(TARGET sentrel_agent)
    add_executable(bench_peer_vetting ${CMAKE_CURRENT_LIST_DIR}/PeerVettingBench.cpp)
    target_link_libraries(bench_peer_vetting PRIVATE sentrel_platform sentrel_shared benchmark::benchmark)
    target_compile_definitions(bench_peer_vetting PRIVATE
        SENTREL_ANCHOR="${SENTREL_TRUSTED_ANCHOR}"
        SENTREL_SIGNCHECK_EXE="$<TARGET_FILE:sentrel-signcheck>")
    add_dependencies(bench_peer_vetting sentrel-signcheck)
endif()

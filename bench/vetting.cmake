# The service's check of a client's signature, on the agent executable as this build made it
# (its size sets the cost: the whole file is hashed).
if(TARGET sentrel_agent)
    add_executable(bench_vetting ${CMAKE_CURRENT_LIST_DIR}/VettingBench.cpp)
    target_link_libraries(bench_vetting PRIVATE sentrel_platform_crypto sentrel_shared benchmark::benchmark)
    target_compile_definitions(bench_vetting PRIVATE
        SENTREL_AGENT_EXECUTABLE="${SENTREL_HELPER_APP}/Contents/MacOS/Sentrel Helper"
        SENTREL_ANCHOR="${SENTREL_TRUSTED_ANCHOR}"
        SENTREL_SIGNCHECK_EXE="$<TARGET_FILE:sentrel-signcheck>")
    add_dependencies(bench_vetting sentrel_agent sentrel-signcheck)
endif()

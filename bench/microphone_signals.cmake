# What each recorder changes in the two microphone signals on a private sound server; run by
# hand, as root (see docs/linux-signals.md). Needs the tests' sound-server support.
if(TARGET sentrel_test_support AND TARGET sentrel-portlister AND TARGET sentrel-mediagraph)
    pkg_check_modules(BENCH_PULSE REQUIRED IMPORTED_TARGET libpulse)
    add_executable(bench_microphone_signals ${CMAKE_CURRENT_LIST_DIR}/MicrophoneSignals.cpp)
    target_link_libraries(bench_microphone_signals PRIVATE
        sentrel_test_support sentrel_xpc_core sentrel_platform PkgConfig::BENCH_PULSE)
    target_compile_definitions(bench_microphone_signals PRIVATE
        SENTREL_BENCH_PORTLISTER="$<TARGET_FILE:sentrel-portlister>"
        SENTREL_BENCH_MEDIAGRAPH="$<TARGET_FILE:sentrel-mediagraph>")
    add_dependencies(bench_microphone_signals sentrel-portlister sentrel-mediagraph)
endif()

# The enumerator: tool-output parsing, the registry walk, sampling and report clean-up,
# baselines and attribution.
sentrel_test(enumerator_parsing
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnumeratorParsingTest.cpp
    LIBS sentrel_xpc_core
    LABELS enumerator)
sentrel_test(enumerator_sampling
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnumeratorSamplingTest.cpp
    LIBS sentrel_xpc_core sentrel_signals
    LABELS enumerator)
sentrel_test(enumerator
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnumeratorTest.cpp
    LIBS sentrel_xpc_core
    LABELS enumerator)
sentrel_test(enumerator_tools
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnumeratorToolsTest.cpp
    LIBS sentrel_xpc_core
    LABELS enumerator)
sentrel_test(enumerator_daemon_lookup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DaemonLookupTest.cpp
    LIBS sentrel_xpc_core
    LABELS enumerator)
# The tools test again where every id of the recorded listing is live: what it expects must
# not depend on which process ids the machine has.
add_test(NAME EnumeratorTools.OnACrowdedMachine
    COMMAND "${PROJECT_SOURCE_DIR}/tests/support/crowded-pids.sh" $<TARGET_FILE:enumerator_tools>)
set_tests_properties(EnumeratorTools.OnACrowdedMachine PROPERTIES LABELS enumerator TIMEOUT 120)
sentrel_test(enumerator_baseline_walk
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/BaselineWalkTest.cpp
    LIBS sentrel_xpc_core
    LABELS enumerator)

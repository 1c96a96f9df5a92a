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

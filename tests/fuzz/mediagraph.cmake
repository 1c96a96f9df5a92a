sentrel_fuzz_target(mediagraph
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mediagraph.cpp
    LIBS sentrel_platform)

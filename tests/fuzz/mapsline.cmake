sentrel_fuzz_target(mapsline SOURCES "${CMAKE_CURRENT_LIST_DIR}/mapsline.cpp" LIBS sentrel_platform)

sentrel_fuzz_target(mediatext SOURCES "${CMAKE_CURRENT_LIST_DIR}/mediatext.cpp" LIBS sentrel_platform_media)

sentrel_test(shared_versioncheck SOURCES ${CMAKE_CURRENT_LIST_DIR}/VersionCheckTest.cpp
             LIBS sentrel_shared LABELS shared)

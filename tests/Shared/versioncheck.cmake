sentrel_test(shared_versioncheck SOURCES ${CMAKE_CURRENT_LIST_DIR}/VersionCheckTest.cpp
             LIBS sentrel_version_check LABELS shared)

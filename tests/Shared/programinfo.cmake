# "--help" and "--version" of the three programs, run as built (black box).
sentrel_test(program_info_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramInfoTest.cpp
    LIBS sentrel_platform sentrel_shared
    LABELS blackbox)
target_compile_definitions(program_info_tests PRIVATE
    SENTREL_AGENT_EXE="${SENTREL_HELPER_APP}/Contents/MacOS/Sentrel Helper"
    SENTREL_PREFERENCES_EXE="${SENTREL_PRODUCT_APP}/Contents/MacOS/Sentrel"
    SENTREL_INSTALLER_EXE="${SENTREL_INSTALLER_APP}/Contents/MacOS/Sentrel-Installer")
add_dependencies(program_info_tests sentrel_agent sentrel_preferences Sentrel-Installer)

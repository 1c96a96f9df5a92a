# The frontmost query through the real helper, as the console user, in the private namespace.
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(service_frontmost
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/FrontmostQueryTest.cpp
    LIBS sentrel_xpc_core sentrel_platform_x11
    LABELS service)
unset(CMAKE_CROSSCOMPILING_EMULATOR)
target_compile_definitions(service_frontmost PRIVATE
    SENTREL_FRONTMOST_HELPER="$<TARGET_FILE:sentrel-frontmost>")
add_dependencies(service_frontmost sentrel-frontmost)

# What the service may kill, with real processes; in the private namespace when root, so a
# mistake could never reach the machine's own init.
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(service_kill_policy
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/KillPolicyTest.cpp
    LIBS sentrel_xpc_core
    LABELS service)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

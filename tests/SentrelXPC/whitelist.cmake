# The allow-list store: file format, add and remove, and root writing into a user's folder.
sentrel_test(whitelist
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/WhitelistStoreTest.cpp
    LIBS sentrel_xpc_core
    LABELS service)

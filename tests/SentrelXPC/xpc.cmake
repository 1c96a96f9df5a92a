# Connections and the listener in one process: the codec, the transport, the reports of a
# broken connection, and the listener's folder, lock and socket.
sentrel_test(xpc_message
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/XpcMessageTest.cpp
    LIBS sentrel_platform
    LABELS xpc)
sentrel_test(xpc_transport
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/XpcTransportTest.cpp
    LIBS sentrel_platform
    LABELS xpc)

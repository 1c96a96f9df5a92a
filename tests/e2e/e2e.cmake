# The end-to-end suite: the real agent, the service's end-to-end build (the real enumerator,
# helpers and registry), a stand-in camera user, real recorders and a real notification
# server, as root in a private mount and process namespace (skipped when not root).
add_executable(sentrel-e2e-service
    "${PROJECT_SOURCE_DIR}/tests/SentrelXPC/service/TestServiceMain.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/E2EServiceEnumerator.cpp")
target_link_libraries(sentrel-e2e-service PRIVATE sentrel_xpc_core sentrel_platform)

add_executable(sentrel-e2e-camera-user "${CMAKE_CURRENT_LIST_DIR}/CameraUser.cpp")

find_package(nlohmann_json REQUIRED)
add_library(sentrel_e2e_world STATIC "${CMAKE_CURRENT_LIST_DIR}/E2EWorld.cpp")
target_link_libraries(sentrel_e2e_world PUBLIC sentrel_test_support sentrel_xpc_core
    sentrel_platform nlohmann_json::nlohmann_json)
target_compile_definitions(sentrel_e2e_world PRIVATE
    SENTREL_E2E_AGENT_BUNDLE="${SENTREL_HELPER_APP}"
    SENTREL_E2E_SERVICE_EXE="$<TARGET_FILE:sentrel-e2e-service>"
    SENTREL_E2E_CAMERA_USER_EXE="$<TARGET_FILE:sentrel-e2e-camera-user>"
    SENTREL_E2E_DRIVER="${CMAKE_CURRENT_LIST_DIR}/notification_driver.py"
    SENTREL_E2E_TEST_CLIENT_EXE="$<TARGET_FILE:sentrel-test-client>"
    SENTREL_E2E_SIGNTOOL_EXE="$<TARGET_FILE:sentrel-signtool>"
    SENTREL_E2E_SIGNING_CERT="${SENTREL_SIGNING_CERT}"
    SENTREL_E2E_SIGNING_KEY="${SENTREL_SIGNING_KEY}")
add_dependencies(sentrel_e2e_world sentrel-e2e-service sentrel-e2e-camera-user sentrel_agent
    sentrel-portlister sentrel-sampler sentrel-signcheck sentrel-mediagraph sentrel-test-client
    sentrel-signtool)

set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(e2e_camera_road
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraRoadTest.cpp
    LIBS sentrel_e2e_world
    LABELS e2e)
sentrel_test(e2e_microphone_road
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MicrophoneRoadTest.cpp
    LIBS sentrel_e2e_world
    LABELS e2e)
sentrel_test(e2e_process_names
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessNamesRoadTest.cpp
    LIBS sentrel_e2e_world
    LABELS e2e)
sentrel_test(e2e_reliability
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReliabilityTest.cpp
    LIBS sentrel_e2e_world
    LABELS e2e)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/private-namespace.sh")
sentrel_test(e2e_desktop_road
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopRoadTest.cpp
    LIBS sentrel_e2e_world
    LABELS e2e)
unset(CMAKE_CROSSCOMPILING_EMULATOR)

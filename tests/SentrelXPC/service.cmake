# The service as a real process over the real socket: a test build of its executable (with an
# enumerator double and its socket folder inside its own bundle), a test client, a library to
# preload, and signing identities made for the tests. Never shipped in a bundle.
set(SENTREL_TEST_SIGNING_DIR "${CMAKE_BINARY_DIR}/tests/signing")
sentrel_make_signing_authority("${SENTREL_TEST_SIGNING_DIR}/trusted" "Sentrel Test Authority")
sentrel_make_signing_authority("${SENTREL_TEST_SIGNING_DIR}/untrusted" "Sentrel Stranger Authority")
sentrel_make_signing_leaf("${SENTREL_TEST_SIGNING_DIR}/trusted" "${SENTREL_TEST_SIGNING_DIR}"
    "expected" "${SENTREL_SIGNER_NAME}")
sentrel_make_signing_leaf("${SENTREL_TEST_SIGNING_DIR}/trusted" "${SENTREL_TEST_SIGNING_DIR}"
    "other" "Developer ID Application: Someone Else (ZZ9ZZ9ZZ9Z)")
sentrel_make_signing_leaf("${SENTREL_TEST_SIGNING_DIR}/trusted" "${SENTREL_TEST_SIGNING_DIR}"
    "paren" "Developer ID Application: Kestrova, LLC (QZ4RT8MN2X)")
sentrel_make_signing_leaf("${SENTREL_TEST_SIGNING_DIR}/untrusted" "${SENTREL_TEST_SIGNING_DIR}"
    "stranger" "${SENTREL_SIGNER_NAME}")

set(_svc "${CMAKE_CURRENT_LIST_DIR}/service")
add_executable(SentrelXPC-testing "${_svc}/TestServiceMain.cpp" "${_svc}/ServiceEnumeratorDouble.cpp")
target_link_libraries(SentrelXPC-testing PRIVATE sentrel_xpc_core)

add_executable(sentrel-test-client "${_svc}/TestClient.cpp")
target_link_libraries(sentrel-test-client PRIVATE sentrel_platform)

add_executable(sentrel-test-handoff "${_svc}/Handoff.cpp")
target_link_libraries(sentrel-test-handoff PRIVATE sentrel_platform)

add_library(sentrel_test_preload SHARED "${_svc}/Preload.cpp")
# Preloaded into programs built without the sanitizers too.
target_compile_options(sentrel_test_preload PRIVATE -fno-sanitize=all)
target_link_options(sentrel_test_preload PRIVATE -fno-sanitize=all)

add_library(sentrel_service_harness STATIC "${_svc}/Harness.cpp")
target_link_libraries(sentrel_service_harness PUBLIC sentrel_test_support)
target_compile_definitions(sentrel_service_harness PUBLIC
    SENTREL_TEST_SERVICE_EXE="$<TARGET_FILE:SentrelXPC-testing>"
    SENTREL_TEST_CLIENT_EXE="$<TARGET_FILE:sentrel-test-client>"
    SENTREL_TEST_HANDOFF_EXE="$<TARGET_FILE:sentrel-test-handoff>"
    SENTREL_TEST_PRELOAD_LIB="$<TARGET_FILE:sentrel_test_preload>"
    SENTREL_SIGNTOOL_EXE="$<TARGET_FILE:sentrel-signtool>"
    SENTREL_TEST_SIGNING_DIR="${SENTREL_TEST_SIGNING_DIR}"
    SENTREL_SIGNCHECK_EXE="$<TARGET_FILE:sentrel-signcheck>")
add_dependencies(sentrel_service_harness SentrelXPC-testing sentrel-test-client sentrel-test-handoff
    sentrel_test_preload sentrel-signtool sentrel-signcheck)

sentrel_test(service
    SOURCES "${_svc}/ServiceTest.cpp"
    LIBS sentrel_service_harness sentrel_platform
    LABELS service)
sentrel_test(service_codesigning
    SOURCES "${_svc}/CodeSigningTest.cpp"
    LIBS sentrel_service_harness sentrel_platform_crypto sentrel_xpc_core
    LABELS service)

# The service's boundary as it ships: its dynamic section must name none of the libraries a
# set-user-id root program must never load. The same check run on a program that does load
# one of them must fail, so the check cannot pass by reading nothing.
if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf REQUIRED)
endif()
set(_forbidden "^(libQt|libcurl|libcrypto|libX11|libXau)")
set(_check "${PROJECT_SOURCE_DIR}/tests/support/check-needed.cmake")
add_test(NAME service_link_boundary
    COMMAND ${CMAKE_COMMAND} "-DREADELF=${CMAKE_READELF}" "-DPROGRAM=$<TARGET_FILE:SentrelXPC>"
            "-DFORBIDDEN=${_forbidden}" -P "${_check}")
add_test(NAME service_link_boundary_catches_a_download_library
    COMMAND ${CMAKE_COMMAND} "-DREADELF=${CMAKE_READELF}"
            "-DPROGRAM=$<TARGET_FILE:shared_versioncheck>" "-DFORBIDDEN=${_forbidden}"
            -P "${_check}")
set_tests_properties(service_link_boundary_catches_a_download_library PROPERTIES WILL_FAIL TRUE)
set_tests_properties(service_link_boundary service_link_boundary_catches_a_download_library
    PROPERTIES LABELS service)

# The shipped service holds none of the tests' hooks (the socket folder and log file named in
# the bundle live only in the tests' main). The same check on the tests' build must find them.
set(_hooks "socket-root|service\\.log")
set(_strings "${PROJECT_SOURCE_DIR}/tests/support/check-strings.cmake")
add_test(NAME service_holds_no_test_hooks
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:SentrelXPC>" "-DFORBIDDEN=${_hooks}"
            -P "${_strings}")
add_test(NAME service_test_hooks_check_finds_the_tests_build
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:SentrelXPC-testing>"
            "-DFORBIDDEN=${_hooks}" -P "${_strings}")
set_tests_properties(service_test_hooks_check_finds_the_tests_build PROPERTIES
    PASS_REGULAR_EXPRESSION "socket-root")
set_tests_properties(service_holds_no_test_hooks service_test_hooks_check_finds_the_tests_build
    PROPERTIES LABELS service)

sentrel_fuzz_target(signature SOURCES ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
    LIBS sentrel_platform_crypto sentrel_shared)
foreach(_target replay-signature fuzz-signature)
    if(TARGET ${_target})
        target_compile_definitions(${_target} PRIVATE SENTREL_FUZZ_ANCHOR="${SENTREL_TRUSTED_ANCHOR}")
    endif()
endforeach()

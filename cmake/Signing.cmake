# Development code signing. The build makes its own certificate authority and a leaf whose
# common name is SENTREL_SIGNER_NAME, in the build tree (no key is ever committed), and signs
# each product executable after it is linked. The authority's certificate is the anchor that
# the service trusts; it goes into the service bundle's Contents/Resources/anchor.pem.

find_program(OPENSSL_COMMAND openssl REQUIRED)
set(SENTREL_SIGNING_DIR "${CMAKE_BINARY_DIR}/signing")

function(_sentrel_openssl)
    execute_process(COMMAND "${OPENSSL_COMMAND}" ${ARGN}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
    endif()
endfunction()

# A certificate authority <dir>/ca.pem (+ ca.key), made once.
function(sentrel_make_signing_authority dir cn)
    if(EXISTS "${dir}/ca.pem")
        return()
    endif()
    file(MAKE_DIRECTORY "${dir}")
    _sentrel_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
        -keyout "${dir}/ca.key" -out "${dir}/ca.pem" -days 3650 -subj "/CN=${cn}"
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign")
endfunction()

# A leaf <dir>/<name>.pem (+ .key) with that common name, issued by the authority in ca_dir.
function(sentrel_make_signing_leaf ca_dir dir name cn)
    if(EXISTS "${dir}/${name}.pem")
        return()
    endif()
    file(MAKE_DIRECTORY "${dir}")
    file(WRITE "${dir}/${name}.ext"
        "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    # Slashes separate name parts in -subj.
    string(REPLACE "/" "\\/" subject "${cn}")
    _sentrel_openssl(req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
        -keyout "${dir}/${name}.key" -out "${dir}/${name}.csr" -subj "/CN=${subject}")
    _sentrel_openssl(x509 -req -in "${dir}/${name}.csr" -CA "${ca_dir}/ca.pem"
        -CAkey "${ca_dir}/ca.key" -CAcreateserial -days 3650
        -extfile "${dir}/${name}.ext" -out "${dir}/${name}.pem")
endfunction()

# A release build names its own anchor, certificate and key; otherwise the development chain
# is made here.
set(SENTREL_TRUSTED_ANCHOR "" CACHE FILEPATH "Certificate the service's clients must chain to")
set(SENTREL_SIGNING_CERT "" CACHE FILEPATH "Certificate that signs the product executables")
set(SENTREL_SIGNING_KEY "" CACHE FILEPATH "Private key of SENTREL_SIGNING_CERT")
if(NOT SENTREL_TRUSTED_ANCHOR OR NOT SENTREL_SIGNING_CERT OR NOT SENTREL_SIGNING_KEY)
    sentrel_make_signing_authority("${SENTREL_SIGNING_DIR}" "Sentrel Development Authority")
    sentrel_make_signing_leaf("${SENTREL_SIGNING_DIR}" "${SENTREL_SIGNING_DIR}" "signer"
        "${SENTREL_SIGNER_NAME}")
    set(SENTREL_TRUSTED_ANCHOR "${SENTREL_SIGNING_DIR}/ca.pem")
    set(SENTREL_SIGNING_CERT "${SENTREL_SIGNING_DIR}/signer.pem")
    set(SENTREL_SIGNING_KEY "${SENTREL_SIGNING_DIR}/signer.key")
endif()

# The signing tool runs on the build host only.
add_executable(sentrel-signtool "${PROJECT_SOURCE_DIR}/SentrelXPC/signtool/signtool.cpp")
target_link_libraries(sentrel-signtool PRIVATE OpenSSL::Crypto)

# Signs the target's executable into <bundle>/Contents/_CodeSignature/<name>.p7s after each
# link. CERT and KEY default to the build's signer.
function(sentrel_sign_executable target bundle)
    cmake_parse_arguments(S "" "CERT;KEY" "" ${ARGN})
    if(NOT S_CERT)
        set(S_CERT "${SENTREL_SIGNING_CERT}")
        set(S_KEY "${SENTREL_SIGNING_KEY}")
    endif()
    add_dependencies(${target} sentrel-signtool)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND sentrel-signtool "${S_CERT}" "${S_KEY}" "$<TARGET_FILE:${target}>"
                "${bundle}/Contents/_CodeSignature/$<TARGET_FILE_NAME:${target}>.p7s"
        COMMENT "Signing ${target}"
        VERBATIM)
endfunction()

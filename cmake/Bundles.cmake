# Where the build assembles the bundle folders, nested as the product ships them.
set(SENTREL_PRODUCTS_DIR "${CMAKE_BINARY_DIR}/products")
set(SENTREL_INSTALLER_APP "${SENTREL_PRODUCTS_DIR}/Sentrel-Installer.app")
set(SENTREL_PRODUCT_APP "${SENTREL_INSTALLER_APP}/Contents/Resources/Sentrel.app")
set(SENTREL_HELPER_APP "${SENTREL_PRODUCT_APP}/Contents/Library/LoginItems/Sentrel Helper.app")
set(SENTREL_XPC_BUNDLE "${SENTREL_HELPER_APP}/Contents/XPCServices/SentrelXPC.xpc")
# The service's helper programs live in the agent bundle, never inside the service bundle:
# everything there is made set-user-id root by the installer.
set(SENTREL_HELPERS_DIR "${SENTREL_HELPER_APP}/Contents/Helpers")

set(SENTREL_INSTALLER_ID "com.kestrova.Sentrel-Installer")
set(SENTREL_PRODUCT_ID "com.kestrova.Sentrel")
set(SENTREL_HELPER_ID "com.kestrova.SentrelHelper")
set(SENTREL_XPC_ID "${SENTREL_SERVICE_NAME}")

# Writes <bundle>/Contents/Info.plist and makes the MacOS and Resources folders.
function(sentrel_bundle_folder bundle identifier executable name)
    set(BUNDLE_IDENTIFIER "${identifier}")
    set(BUNDLE_EXECUTABLE "${executable}")
    set(BUNDLE_NAME "${name}")
    set(BUNDLE_VERSION "${PROJECT_VERSION}")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/Info.plist.in" "${bundle}/Contents/Info.plist" @ONLY)
    file(MAKE_DIRECTORY "${bundle}/Contents/MacOS" "${bundle}/Contents/Resources")
endfunction()

# Puts an executable target's output into a bundle's Contents/MacOS.
function(sentrel_bundle_executable target bundle output_name)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME "${output_name}"
        RUNTIME_OUTPUT_DIRECTORY "${bundle}/Contents/MacOS")
endfunction()

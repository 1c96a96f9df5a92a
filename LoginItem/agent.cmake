# The agent application "Sentrel Helper": its library (everything but main), the executable
# in the agent bundle, and the bundle's resources.
# The preferences file, shared with the product's preferences program.
add_library(sentrel_preferences_file STATIC ${CMAKE_CURRENT_LIST_DIR}/Preferences.cpp)
target_link_libraries(sentrel_preferences_file PUBLIC sentrel_platform)
target_include_directories(sentrel_preferences_file PUBLIC "${PROJECT_SOURCE_DIR}")

add_library(sentrel_agent_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/SessionEnvironment.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StartupGuard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AgentService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Heartbeat.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StatusBarMenu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TerminationSignals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppDelegate.cpp)
set_target_properties(sentrel_agent_app PROPERTIES AUTOMOC ON)
target_link_libraries(sentrel_agent_app PUBLIC sentrel_preferences_file sentrel_agent_core sentrel_shared_gui
    sentrel_shared sentrel_version_check Qt6::Core Qt6::Gui Qt6::Widgets sentrel_agent_alert_windows)

add_executable(sentrel_agent ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(sentrel_agent PRIVATE sentrel_agent_app)
sentrel_bundle_executable(sentrel_agent "${SENTREL_HELPER_APP}" "Sentrel Helper")

# The tray images (each device state, light and dark) and the icon the alerts carry, beside
# the other resources of the bundle.
file(GLOB SENTREL_HELPER_IMAGES CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_LIST_DIR}/Resources/statusIcon*.png"
    "${CMAKE_CURRENT_LIST_DIR}/Resources/statusIcon*.svg"
    "${CMAKE_CURRENT_LIST_DIR}/Resources/AppIcon.png")
foreach(icon ${SENTREL_HELPER_IMAGES})
    get_filename_component(icon_name "${icon}" NAME)
    configure_file("${icon}" "${SENTREL_HELPER_APP}/Contents/Resources/${icon_name}" COPYONLY)
endforeach()

# The service takes requests only from signed clients.
if(COMMAND sentrel_sign_executable)
    sentrel_sign_executable(sentrel_agent "${SENTREL_HELPER_APP}")
endif()

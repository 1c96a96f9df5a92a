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
set(SENTREL_HELPER_IMAGES AppIcon.png)
foreach(state "" -camera -microphone -both)
    foreach(look "" -dark)
        list(APPEND SENTREL_HELPER_IMAGES "statusIcon${state}${look}.png"
            "statusIcon${state}${look}.svg")
    endforeach()
endforeach()
foreach(icon_name ${SENTREL_HELPER_IMAGES})
    configure_file("${CMAKE_CURRENT_LIST_DIR}/Resources/${icon_name}"
        "${SENTREL_HELPER_APP}/Contents/Resources/${icon_name}" COPYONLY)
endforeach()

# The service takes requests only from signed clients.
if(COMMAND sentrel_sign_executable)
    sentrel_sign_executable(sentrel_agent "${SENTREL_HELPER_APP}")
endif()

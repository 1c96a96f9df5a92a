# The agent's interface files ("InfoWindow", "RememberPopup"), loaded at run time from the
# bundle's Resources, and the always-allow window that uses one of them.
file(GLOB SENTREL_HELPER_INTERFACE_FILES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/Resources/*.ui")
foreach(ui ${SENTREL_HELPER_INTERFACE_FILES})
    get_filename_component(ui_name "${ui}" NAME)
    configure_file("${ui}" "${SENTREL_HELPER_APP}/Contents/Resources/${ui_name}" COPYONLY)
endforeach()

add_library(sentrel_agent_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/RememberWindowController.cpp)
set_target_properties(sentrel_agent_windows PROPERTIES AUTOMOC ON)
target_link_libraries(sentrel_agent_windows PUBLIC sentrel_shared_gui)

# The agent's interface files ("InfoWindow", "RememberPopup"), loaded at run time from the
# bundle's Resources, and the always-allow window that uses one of them.
foreach(ui_name InfoWindow.ui MainMenu.ui RememberPopup.ui)
    configure_file("${CMAKE_CURRENT_LIST_DIR}/Resources/${ui_name}"
        "${SENTREL_HELPER_APP}/Contents/Resources/${ui_name}" COPYONLY)
endforeach()

add_library(sentrel_agent_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/RememberWindowController.cpp)
# uic compiles the window's interface file only to check the controls the code names.
set_target_properties(sentrel_agent_windows PROPERTIES AUTOMOC ON AUTOUIC ON
    AUTOUIC_SEARCH_PATHS "${CMAKE_CURRENT_LIST_DIR}/Resources")
target_link_libraries(sentrel_agent_windows PUBLIC sentrel_shared_gui)

if(TARGET sentrel_shared_gui)
    sentrel_test(shared_iconforprocess SOURCES ${CMAKE_CURRENT_LIST_DIR}/IconForProcessTest.cpp
                 LIBS sentrel_shared_gui LABELS shared gui)
endif()

sentrel_test(shared_taskrunner SOURCES ${CMAKE_CURRENT_LIST_DIR}/TaskRunnerTest.cpp
             LIBS sentrel_shared LABELS shared)

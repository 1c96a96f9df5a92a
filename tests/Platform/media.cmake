sentrel_test(media_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaTest.cpp
    LIBS sentrel_platform_media
    LABELS platform media)

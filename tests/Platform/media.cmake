sentrel_test(media_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaTest.cpp
    LIBS sentrel_platform_media
    LABELS platform media)

# The media layer on a real sound server (PipeWire, WirePlumber, PipeWire's pulse server).
sentrel_test(media_soundserver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaSoundServerTest.cpp
    LIBS sentrel_platform_media
    LABELS platform soundserver)

# The Linux signal sources: the port lister, the sampler and the sound-server registry.
sentrel_test(signals_portlister_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_portlister.cpp
    LIBS sentrel_signals sentrel_xpc_core
    LABELS signals)
target_compile_definitions(signals_portlister_test PRIVATE
    SENTREL_PORTLISTER_PATH="$<TARGET_FILE:sentrel-portlister>")
add_dependencies(signals_portlister_test sentrel-portlister)

# The service's side of the lister's kernel iterator links: making, receiving, passing them.
sentrel_test(signals_iterator_links_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/KernelIteratorLinksTest.cpp
    LIBS sentrel_xpc_core
    LABELS signals)
target_compile_definitions(signals_iterator_links_test PRIVATE
    SENTREL_PORTLISTER_PATH="$<TARGET_FILE:sentrel-portlister>")
add_dependencies(signals_iterator_links_test sentrel-portlister)

sentrel_test(signals_sampler_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_sampler.cpp
    LIBS sentrel_signals sentrel_xpc_core
    LABELS signals)
target_compile_definitions(signals_sampler_test PRIVATE
    SENTREL_SAMPLER_PATH="$<TARGET_FILE:sentrel-sampler>")
add_dependencies(signals_sampler_test sentrel-sampler)

sentrel_test(signals_soundserver_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_soundserver.cpp
    LIBS sentrel_xpc_core sentrel_platform
    LABELS signals soundserver)
target_compile_definitions(signals_soundserver_test PRIVATE
    SENTREL_MEDIAGRAPH_PATH="$<TARGET_FILE:sentrel-mediagraph>"
    SENTREL_SAMPLER_PATH="$<TARGET_FILE:sentrel-sampler>")
add_dependencies(signals_soundserver_test sentrel-mediagraph sentrel-sampler)

sentrel_test(signals_microphone_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_microphone.cpp
    LIBS sentrel_xpc_core sentrel_platform
    LABELS signals soundserver)
target_compile_definitions(signals_microphone_test PRIVATE
    SENTREL_PORTLISTER_PATH="$<TARGET_FILE:sentrel-portlister>"
    SENTREL_SAMPLER_PATH="$<TARGET_FILE:sentrel-sampler>"
    SENTREL_MEDIAGRAPH_PATH="$<TARGET_FILE:sentrel-mediagraph>")
add_dependencies(signals_microphone_test sentrel-portlister sentrel-sampler sentrel-mediagraph)

sentrel_test(signals_camera_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals_camera.cpp
    LIBS sentrel_xpc_core sentrel_platform
    LABELS signals soundserver)
target_compile_definitions(signals_camera_test PRIVATE
    SENTREL_PORTLISTER_PATH="$<TARGET_FILE:sentrel-portlister>"
    SENTREL_SAMPLER_PATH="$<TARGET_FILE:sentrel-sampler>")
add_dependencies(signals_camera_test sentrel-portlister sentrel-sampler sentrel-mediagraph)

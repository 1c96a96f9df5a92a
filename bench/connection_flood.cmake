# A vetted peer flooding the service with connections and incomplete frames, or with many
# executable mappings (bench/connection_flood.sh).
add_executable(bench_connection_flood ${CMAKE_CURRENT_LIST_DIR}/ConnectionFlood.cpp)
target_link_libraries(bench_connection_flood PRIVATE sentrel_platform)

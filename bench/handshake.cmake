# The cost of a WebSocket handshake that fills its 64 KiB budget with 8,000 distinct header
# names, beside a normal handshake: the reader alone and the whole exchange on loopback.
add_executable(bench_handshake ${CMAKE_CURRENT_LIST_DIR}/listen/handshake_bench.cpp)
target_link_libraries(bench_handshake PRIVATE zolt_listen)

# The command server under one-connection-per-command load, beside a bare one-shot server and
# a Node.js peer (bench/node, npm ws), and with 10,000 idle connections open.
add_executable(bench_listen ${CMAKE_CURRENT_LIST_DIR}/listen/listen_bench.cpp)
target_link_libraries(bench_listen PRIVATE zolt_listen zolt_macros)
target_compile_definitions(bench_listen PRIVATE ZOLT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

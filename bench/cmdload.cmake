# The agent process under one-connection-per-command load from a load generator of its own
# (cmdload), beside a bare one-shot server in plain C and a Node.js peer (bench/node, npm ws).
# The helpers are not named bench_*: scripts/bench runs only the driver.
enable_language(C)
find_package(Threads REQUIRED)
add_executable(cmdload_bare_server ${CMAKE_CURRENT_LIST_DIR}/cmdload/bare_server.c)
set_target_properties(cmdload_bare_server PROPERTIES OUTPUT_NAME bare_server C_STANDARD 11)
target_compile_options(cmdload_bare_server PRIVATE -Wall -Wextra)
target_link_libraries(cmdload_bare_server PRIVATE Threads::Threads)
add_executable(cmdload ${CMAKE_CURRENT_LIST_DIR}/cmdload/cmdload.cpp)
target_link_libraries(cmdload PRIVATE zolt_options Threads::Threads)
add_executable(bench_cmdload ${CMAKE_CURRENT_LIST_DIR}/cmdload/cmdload_bench.cpp)
target_link_libraries(bench_cmdload PRIVATE zolt_options Threads::Threads)
target_compile_definitions(bench_cmdload PRIVATE
  ZOLT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZOLT_AGENT_BINARY="$<TARGET_FILE:quenmora-zolt-agent>"
  CMDLOAD_BINARY="$<TARGET_FILE:cmdload>"
  BARE_SERVER_BINARY="$<TARGET_FILE:cmdload_bare_server>")
add_dependencies(bench_cmdload quenmora-zolt-agent cmdload cmdload_bare_server)
# The real-input burst runs on a private Xvfb where the harness can be built.
include(${PROJECT_SOURCE_DIR}/tests/input/xserver.cmake)
if(XSERVER_HARNESS_FOUND)
  target_link_libraries(bench_cmdload PRIVATE zolt_test_xserver)
  target_compile_definitions(bench_cmdload PRIVATE ZOLT_BENCH_XSERVER)
endif()

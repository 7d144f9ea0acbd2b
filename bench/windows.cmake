# The Windows build's command path under Wine beside the Linux build's (scripts/bench builds
# build-windows/ first).
add_executable(bench_windows_cmdpath ${CMAKE_CURRENT_LIST_DIR}/windows/cmdpath_bench.cpp)
target_link_libraries(bench_windows_cmdpath PRIVATE zolt_options)
target_compile_definitions(bench_windows_cmdpath PRIVATE
  ZOLT_AGENT_BINARY="$<TARGET_FILE:quenmora-zolt-agent>"
  ZOLT_WINDOWS_AGENT="${PROJECT_SOURCE_DIR}/build-windows/quenmora-zolt-agent.exe")
add_dependencies(bench_windows_cmdpath quenmora-zolt-agent)

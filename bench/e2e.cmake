# Tap to first injected key through the agent binary (headless, on a private Xvfb): a native
# client and headless Chromium (bench/e2e/browser_taps.mjs, playwright-core from the test
# folders), beside xdotool started from the same client.
include(${PROJECT_SOURCE_DIR}/tests/input/xserver.cmake)
if(XSERVER_HARNESS_FOUND)
  add_executable(bench_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_bench.cpp)
  target_link_libraries(bench_e2e PRIVATE zolt_test_xserver)
  target_include_directories(bench_e2e PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(bench_e2e PRIVATE
    ZOLT_AGENT_BINARY="$<TARGET_FILE:quenmora-zolt-agent>"
    ZOLT_BROWSER_TAPS="${CMAKE_CURRENT_LIST_DIR}/e2e/browser_taps.mjs")
  add_dependencies(bench_e2e quenmora-zolt-agent)
endif()

# Hold timing of the input player against xdotool, on a private Xvfb.
include(${PROJECT_SOURCE_DIR}/tests/input/xserver.cmake)
if(XSERVER_HARNESS_FOUND)
  add_executable(bench_player_timing ${CMAKE_CURRENT_LIST_DIR}/player_timing.cpp)
  target_link_libraries(bench_player_timing PRIVATE zolt_input zolt_test_xserver)
endif()

# Hold timing of the Windows build under Wine beside the Linux build, in one run. The
# Windows programs are cross-built by tests/windows/build (incremental).
find_program(ZOLT_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(XSERVER_HARNESS_FOUND AND ZOLT_MINGW_CXX)
  set(windows_bench_dir ${CMAKE_CURRENT_BINARY_DIR}/windows)
  add_custom_target(windows_hold_bench ALL
    COMMAND ${CMAKE_COMMAND} -E env ZOLT_MINGW_CXX=${ZOLT_MINGW_CXX}
            ${PROJECT_SOURCE_DIR}/tests/windows/build ${windows_bench_dir}
    COMMENT "Cross-building the Windows hold timing benchmark"
    VERBATIM)
  add_executable(bench_hold_timing ${CMAKE_CURRENT_LIST_DIR}/hold_timing.cpp)
  target_link_libraries(bench_hold_timing PRIVATE zolt_input zolt_test_xserver)
  target_compile_definitions(bench_hold_timing PRIVATE
    ZOLT_WINDOWS_BENCH="${windows_bench_dir}/hold_bench.exe")
  add_dependencies(bench_hold_timing windows_hold_bench)
endif()

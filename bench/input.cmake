# Hold timing of the input player against xdotool, on a private Xvfb.
include(${PROJECT_SOURCE_DIR}/tests/input/xserver.cmake)
if(XSERVER_HARNESS_FOUND)
  add_executable(bench_player_timing ${CMAKE_CURRENT_LIST_DIR}/player_timing.cpp)
  target_link_libraries(bench_player_timing PRIVATE zolt_input zolt_test_xserver)
endif()

# The desktop window: start-up to the mapped main window and idle memory of window mode with
# a hosted panel (the agent binary on a private Xvfb), each beside a minimal Qt Widgets
# program with one empty window; and a log flood into the real window, beside the same UI
# timer with nothing logged.
include(${PROJECT_SOURCE_DIR}/tests/input/xserver.cmake)
find_package(Qt6 COMPONENTS Widgets)
if(Qt6_FOUND)
  add_executable(bench_minimal_qt_window ${CMAKE_CURRENT_LIST_DIR}/gui/minimal_window.cpp)
  target_link_libraries(bench_minimal_qt_window PRIVATE Qt6::Widgets)
  set_target_properties(bench_minimal_qt_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_CURRENT_BINARY_DIR}/peers)

  add_executable(bench_gui_log_flood ${CMAKE_CURRENT_LIST_DIR}/gui/log_flood_bench.cpp)
  target_link_libraries(bench_gui_log_flood PRIVATE zolt_gui zolt_entry)
endif()
if(Qt6_FOUND AND XSERVER_HARNESS_FOUND)
  add_executable(bench_gui_window ${CMAKE_CURRENT_LIST_DIR}/gui/window_bench.cpp)
  target_link_libraries(bench_gui_window PRIVATE zolt_test_xserver PkgConfig::X11)
  target_compile_definitions(bench_gui_window PRIVATE
    ZOLT_AGENT_BINARY="$<TARGET_FILE:quenmora-zolt-agent>"
    ZOLT_MINIMAL_WINDOW="$<TARGET_FILE:bench_minimal_qt_window>"
    DEMO_PANEL_ZIP="${PROJECT_BINARY_DIR}/demo-panel.zip")
  add_dependencies(bench_gui_window quenmora-zolt-agent bench_minimal_qt_window demo_panel_zip)
endif()

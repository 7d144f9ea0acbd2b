# The community panels window opening a catalog of 10,000 panels (offscreen): time from the
# load's start to the painted rows, and the process's memory then, beside the same window
# opening an empty catalog. Each case runs in a process of its own.
find_package(Qt6 COMPONENTS Widgets)
if(Qt6_FOUND)
  add_executable(bench_catalog_window ${CMAKE_CURRENT_LIST_DIR}/catalog/catalog_window_bench.cpp)
  target_link_libraries(bench_catalog_window PRIVATE zolt_panels_ui)
endif()

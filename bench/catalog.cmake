# The community panels window opening a catalog of 10,000 panels (offscreen): time from the
# load's start to the painted rows, and the process's memory then, beside the same window
# opening an empty catalog. Each case runs in a process of its own.
find_package(Qt6 COMPONENTS Widgets)
if(Qt6_FOUND)
  add_executable(bench_catalog_window ${CMAKE_CURRENT_LIST_DIR}/catalog/catalog_window_bench.cpp)
  target_link_libraries(bench_catalog_window PRIVATE zolt_panels_ui)
endif()
# The same window against a real service seeded with 10,000 live panels: time to the first
# rows (cards a page at a time, thumbnails for the rows in view), beside an empty catalog.
if(Qt6_FOUND)
  add_executable(bench_catalog_service_window
    ${CMAKE_CURRENT_LIST_DIR}/catalog/service_window_bench.cpp)
  target_link_libraries(bench_catalog_service_window PRIVATE zolt_panels_ui zolt_service_core)
  target_compile_definitions(bench_catalog_service_window PRIVATE
    ZOLT_SERVICE_BINARY="$<TARGET_FILE:quenmora-zolt-service>")
  add_dependencies(bench_catalog_service_window quenmora-zolt-service)
endif()

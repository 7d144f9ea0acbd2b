# The catalog's search and page routes at 1,000, 10,000 and 100,000 panels on SQLite and on a
# private PostgreSQL server (p50 and p99 of the handler), each beside the same request at
# 1,000 panels.
add_executable(bench_catalog_search ${CMAKE_CURRENT_LIST_DIR}/catalog_search/search_bench.cpp)
target_link_libraries(bench_catalog_search PRIVATE zolt_service_core)

# The website server beside nginx on the same folder (wrk, loopback): 4 KB and 1 MB files with
# keep-alive, a range, a conditional request, and a new connection per request.
add_executable(bench_web ${CMAKE_CURRENT_LIST_DIR}/web/web_bench.cpp)
target_link_libraries(bench_web PRIVATE zolt_web)

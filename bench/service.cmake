# The reference service beside nginx serving the same bytes (wrk and libcurl, loopback): the
# live list of 10,000 panels, a thumbnail, a 20 MB upload in 7.5 KB parts, and the list's
# latency while 200 clients sign in at once.
add_executable(bench_service ${CMAKE_CURRENT_LIST_DIR}/service/service_bench.cpp)
target_link_libraries(bench_service PRIVATE zolt_service_core zolt_listen)
target_include_directories(bench_service PRIVATE ${PROJECT_SOURCE_DIR}/tests/bundle)
target_compile_definitions(bench_service PRIVATE
  ZOLT_SERVICE_BINARY="$<TARGET_FILE:quenmora-zolt-service>")
add_dependencies(bench_service quenmora-zolt-service)

# The service's health check during floods without (or with a few) accounts, beside the same
# service idle: idle connections, held bodies, many-entry zips and a sign-in burst.
add_executable(bench_service_floods ${CMAKE_CURRENT_LIST_DIR}/service/floods_bench.cpp)
target_link_libraries(bench_service_floods PRIVATE zolt_service_core zolt_listen)
target_include_directories(bench_service_floods PRIVATE ${PROJECT_SOURCE_DIR}/tests/bundle)
target_compile_definitions(bench_service_floods PRIVATE
  ZOLT_SERVICE_BINARY="$<TARGET_FILE:quenmora-zolt-service>")
add_dependencies(bench_service_floods quenmora-zolt-service)

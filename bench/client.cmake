# The agent's service client uploading a 20 MB panel to the reference service over HTTPS,
# beside as many 7.5 KB POSTs to nginx over HTTPS through the same client.
add_executable(bench_client ${CMAKE_CURRENT_LIST_DIR}/client/upload_bench.cpp)
target_link_libraries(bench_client PRIVATE zolt_panels zolt_bundle)
target_include_directories(bench_client PRIVATE ${PROJECT_SOURCE_DIR}/tests/bundle
                           ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(bench_client PRIVATE
  ZOLT_SERVICE_BINARY="$<TARGET_FILE:quenmora-zolt-service>")
add_dependencies(bench_client quenmora-zolt-service)

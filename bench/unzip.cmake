# Ours beside Info-ZIP unzip on a 200 MB panel zip: wall time and peak memory.
add_executable(bench_unzip ${CMAKE_CURRENT_LIST_DIR}/unzip.cpp)
target_link_libraries(bench_unzip PRIVATE zolt_bundle)

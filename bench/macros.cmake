# A megabyte macro dispatched twice: time per dispatch and peak memory, beside the plain way.
add_executable(bench_macro_size ${CMAKE_CURRENT_LIST_DIR}/macro_size.cpp)
target_link_libraries(bench_macro_size PRIVATE zolt_macros)

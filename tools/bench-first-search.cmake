# bench_first_search: starts the built program again and again on a small
# library and times the first searches after each start.
qv_http_benchmark(bench_first_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_first_search.cpp)

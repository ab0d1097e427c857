# bench_wake: starts the built program(s) on a small indexed library and counts
# their wake-ups and thread starts at rest, with and without a page's stream.
qv_http_benchmark(bench_wake SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_wake.cpp LIBS qv_core)

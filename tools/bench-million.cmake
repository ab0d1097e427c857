# bench_million: runs the built program on a generated tree of many small files
# (a million by default) and reports the add's longest wait, the stops, the
# starts' first answers, the snapshot waits through a start's rescan and memory.
qv_http_benchmark(bench_million SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_million.cpp)

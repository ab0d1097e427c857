qv_benchmark(bench_snapshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_snapshot.cpp LIBS qv_core)

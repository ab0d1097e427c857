qv_benchmark(bench_walk SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_walk.cpp LIBS qv_core)

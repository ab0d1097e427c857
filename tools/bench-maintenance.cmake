qv_benchmark(bench_maintenance SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_maintenance.cpp LIBS qv_core)

qv_benchmark(bench_jobs SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_jobs.cpp LIBS qv_core)

qv_benchmark(bench_file_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_file_list.cpp LIBS qv_core)

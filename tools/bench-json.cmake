qv_benchmark(bench_json SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_json.cpp LIBS qv_base)

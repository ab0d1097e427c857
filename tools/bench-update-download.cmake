qv_http_benchmark(bench_update_download SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_update_download.cpp LIBS qv_core)

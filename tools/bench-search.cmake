# bench-search: keyword index throughput, query latency and rebuild time on a
# generated bilingual corpus, driven through qv-index.
qv_benchmark(bench_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_search.cpp LIBS qv_search)
if(TARGET bench_search)
  add_dependencies(bench_search qv-index)
  target_compile_definitions(bench_search PRIVATE QV_INDEX_PROGRAM="$<TARGET_FILE:qv-index>")
endif()

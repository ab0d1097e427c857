# bench_pipeline: indexes a folder through the real scan and workers into a
# fresh library and prints throughput, CPU time, peak memory and file states.
# The PDF library is copied into the "pdfium" folder beside it.
add_executable(bench_pipeline ${CMAKE_CURRENT_LIST_DIR}/bench_pipeline.cpp)
qv_target_defaults(bench_pipeline)
target_link_libraries(bench_pipeline PRIVATE qv_core)
qv_copy_pdf_library(bench_pipeline)

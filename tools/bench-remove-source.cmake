# bench_remove_source: the removal of a large source (its answer and its
# keyword documents' removal) beside the first add's comparison of the same
# source. The PDF library is copied into the "pdfium" folder beside it.
add_executable(bench_remove_source ${CMAKE_CURRENT_LIST_DIR}/bench_remove_source.cpp)
qv_target_defaults(bench_remove_source)
target_link_libraries(bench_remove_source PRIVATE qv_core)
qv_copy_pdf_library(bench_remove_source)

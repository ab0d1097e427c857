# bench-meaning: search by meaning and "Sort for me" on a real library (the
# reference corpus): right answers in the first five against keyword search and
# Recoll, grouping and purity, library size, cache memory, first search, p95.
if(TARGET qv_app_bridge OR EXISTS ${PROJECT_SOURCE_DIR}/app/CMakeLists.txt)
  add_executable(bench_meaning ${CMAKE_CURRENT_LIST_DIR}/bench_meaning.cpp)
  qv_target_defaults(bench_meaning)
  target_link_libraries(bench_meaning PRIVATE qv_app_bridge)
endif()
# The PDF library beside the tool, as beside the program: the corpus holds PDFs.
if(TARGET bench_meaning)
  qv_copy_pdf_library(bench_meaning)
endif()

# bench-grouping: "Sort for me" on an indexed library (the reference corpus with
# AI on): share of files grouped and purity by labels taken from the files.
if(TARGET qv_app_bridge OR EXISTS ${PROJECT_SOURCE_DIR}/app/CMakeLists.txt)
  add_executable(bench_grouping ${CMAKE_CURRENT_LIST_DIR}/bench_grouping.cpp)
  qv_target_defaults(bench_grouping)
  target_link_libraries(bench_grouping PRIVATE qv_app_bridge)
endif()

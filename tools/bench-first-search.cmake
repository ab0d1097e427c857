# bench_first_search: starts the built program again and again on a small
# library and times the first searches after each start.
if(QV_BENCHMARKS)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  pkg_check_modules(QV_BENCH_FIRST_SEARCH_HTTPLIB IMPORTED_TARGET cpp-httplib)
  add_executable(bench_first_search ${CMAKE_CURRENT_LIST_DIR}/bench_first_search.cpp)
  qv_target_defaults(bench_first_search)
  target_link_libraries(bench_first_search PRIVATE PkgConfig::QV_BENCH_FIRST_SEARCH_HTTPLIB OpenSSL::SSL)
endif()

# bench_million: runs the built program on a generated tree of many small files
# (a million by default) and reports the add's longest wait, the stops, the
# starts' first answers, the snapshot waits through a start's rescan and memory.
if(QV_BENCHMARKS)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  pkg_check_modules(QV_BENCH_MILLION_HTTPLIB IMPORTED_TARGET cpp-httplib)
  add_executable(bench_million ${CMAKE_CURRENT_LIST_DIR}/bench_million.cpp)
  qv_target_defaults(bench_million)
  target_link_libraries(bench_million PRIVATE PkgConfig::QV_BENCH_MILLION_HTTPLIB OpenSSL::SSL)
endif()

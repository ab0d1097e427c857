# bench_web_shell: starts the program's web shell on a fresh data folder and
# prints command round trips on kept-alive and fresh connections, the page's
# state beside commands waiting on a silent server, and event streams closed
# under four tabs, each beside its goal. The program built here by default.
if(QV_BENCHMARKS)
  add_executable(bench_web_shell ${CMAKE_CURRENT_LIST_DIR}/bench_web_shell.cpp)
  qv_target_defaults(bench_web_shell)
  target_link_libraries(bench_web_shell PRIVATE qv_base)
  target_compile_definitions(bench_web_shell PRIVATE QV_BENCH_PROGRAM="$<TARGET_FILE:quarvel>")
endif()

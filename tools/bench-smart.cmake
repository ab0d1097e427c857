# bench-smart: smart-folder recomputes, the folder-list statement and "Sort for
# me" on generated libraries; prints one line per figure.
add_executable(bench_smart ${CMAKE_CURRENT_LIST_DIR}/bench_smart.cpp)
qv_target_defaults(bench_smart)
target_link_libraries(bench_smart PRIVATE qv_core)

# qv-index: indexes a folder of text files into a library file and runs
# keyword queries against it, printing one JSON line per query.
add_executable(qv-index ${CMAKE_CURRENT_LIST_DIR}/qv-index.cpp)
qv_target_defaults(qv-index)
target_link_libraries(qv-index PRIVATE qv_search)

# bench-answer: the passage choice of a cited answer over 10,000 documents with
# about 5 vectors each, the engine played by the scripted peer; prints the cold
# call, p50 and p95, and the keyword-only p95.
add_executable(bench_answer ${CMAKE_CURRENT_LIST_DIR}/bench_answer.cpp)
qv_target_defaults(bench_answer)
target_link_libraries(bench_answer PRIVATE qv_core)
target_compile_definitions(bench_answer PRIVATE QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

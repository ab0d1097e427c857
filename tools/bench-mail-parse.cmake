# bench-mail-parse: one hostile mail body through the parse, summary and score a
# check runs on it; the 3.1 MB body of repeated empty style elements should be
# done in under 2 s, a 25 MB body in bounded time.
add_executable(bench_mail_parse ${CMAKE_CURRENT_LIST_DIR}/bench_mail_parse.cpp)
qv_target_defaults(bench_mail_parse)
target_link_libraries(bench_mail_parse PRIVATE qv_mail)

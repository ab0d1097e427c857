# bench-mail-check: the first check of a mailbox of 5,000 messages held by a
# private Dovecot on 127.0.0.1, repeated until done; messages per second split
# into fetching, parsing and scoring, and storing. Needs the mail test fixtures.
if(TARGET qv_mail_test_support)
  add_executable(bench_mail_check ${CMAKE_CURRENT_LIST_DIR}/bench_mail_check.cpp)
  qv_target_defaults(bench_mail_check)
  target_link_libraries(bench_mail_check PRIVATE qv_core qv_mail_test_support)
endif()

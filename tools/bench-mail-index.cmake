# bench-mail-index: the per-message mail index on 5,000 parsed messages with the
# engine missing (the AI-off path); messages per second and the keyword index's
# share. The PDF library is not needed: attachments are DOCX.
add_executable(bench_mail_index ${CMAKE_CURRENT_LIST_DIR}/bench_mail_index.cpp)
qv_target_defaults(bench_mail_index)
target_link_libraries(bench_mail_index PRIVATE qv_core)

// The texts of the numbered migration scripts, split by the tables they serve
// (schema_core.cpp, schema_mail.cpp); the runner in migrations.cpp orders them.
// Immutable data, safe from any thread.
#pragma once

#include <string_view>

namespace qv::schema {

extern const std::string_view kScript1;   // core tables and their indexes
extern const std::string_view kScript2;   // vec_chunk
extern const std::string_view kScript3;   // "office" rule switched on in stored rules
extern const std::string_view kScript4;   // source.cloud_body
extern const std::string_view kScript5;   // smart folders, idx_file_deleted
extern const std::string_view kScript6;   // mail accounts, cursors, messages, checks
extern const std::string_view kScript7;   // mail check runs
extern const std::string_view kScript8;   // mail locators, saved files, two triggers
extern const std::string_view kScript9;   // mail index and saved copies, with back-fill
extern const std::string_view kScript10;  // historical saved copies
extern const std::string_view kScript11;  // message key and args of batch, job, file, file_copy
extern const std::string_view kScript12;  // idx_job_file
extern const std::string_view kScript13;  // message key and args of mail_check, mail_account
extern const std::string_view kScript14;  // file.generation, source.generation
extern const std::string_view kScript15;  // file_name_index and its triggers
extern const std::string_view kScript16;  // file_count and its triggers
extern const std::string_view kScript17;  // smart_changes, smart_folder_basis and their triggers
extern const std::string_view kScript18;  // smart_changed_file, the triggers that fill it, basis counts
extern const std::string_view kScript19;  // file.ino, file.ctime: a file's identity beside its stamp

}  // namespace qv::schema

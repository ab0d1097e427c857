// Saving one message as a folder of files: the message as fetched, a Markdown
// summary with the readable body, and the attachments the safety policy allows,
// each marked as downloaded from the Internet. Everything is written in a staging
// folder guarded by a token file and published by one rename that never replaces
// anything; the caller's save token makes a repeated save return the earlier
// folder. Security mail is never written. Runs on the caller's thread, no locks;
// two saves with the same token at the same moment are not supported.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-mail/parse.h"
#include "qv-mail/score.h"

namespace qv::mail {

namespace fs = std::filesystem;

struct SaveMailContext {
  fs::path save_root;          // holds the month folders
  std::string mailbox;         // the account address, shown in the summary
  MailScore score;             // its security mark stops the save
  std::string summary_line;    // shown in the summary
  std::int32_t utc_offset_seconds = 0;
};

struct SkippedAttachment {
  std::string label;   // the attachment's name as received
  std::string reason;
};

struct SavedMail {
  fs::path folder;
  std::vector<std::string> saved_attachments;
  std::vector<SkippedAttachment> skipped;
};

enum class SaveErrorKind { PermissionDenied, InvalidInput, AlreadyExists, Os };

struct SaveError {
  SaveErrorKind kind = SaveErrorKind::Os;
  int os_code = 0;  // errno for Os (and for others when they came from the system)
  std::string message;
};

template <typename T>
using SaveResult = std::expected<T, SaveError>;

enum class SaveTokenState { Writing, Complete, Unknown };

// Names and texts of the saved folder.
inline constexpr const char* kTokenFileName = ".qv-mail-save-token";
inline constexpr const char* kStagePrefix = ".qv-mail-stage-";
inline constexpr const char* kOriginalFileName = "原邮件.eml";
inline constexpr const char* kSummaryFileName = "摘要与正文.md";
inline constexpr const char* kAttachmentFolderName = "附件";
inline constexpr const char* kNoSubject = "无主题";
inline constexpr const char* kActiveContentRefusal = "附件 MIME 类型是主动内容，为了安全不保存";
inline constexpr const char* kFileTypeRefusal = "文件类型不在安全允许清单中，不自动保存";
// Largest attachment written: bigger files are left on the server.
inline constexpr std::uint64_t kMaxSavedAttachmentBytes = 26'214'400;
// Longest save token; tokens are ids chosen by the caller.
inline constexpr std::size_t kMaxSaveTokenBytes = 160;
// Highest counter tried for a taken folder or file name.
inline constexpr int kMaxNameCounter = 999;

// Writes the message under the context's save root, or returns the folder an
// earlier save with the same token published.
SaveResult<SavedMail> save_mail(const ParsedMail& mail, std::string_view raw, const SaveMailContext& ctx,
                                std::string_view token);

// The refusal text for an attachment name and declared type, or nothing.
std::optional<std::string> attachment_refusal(std::string_view name, std::optional<std::string_view> mime);

// Name pieces: forbidden and invisible characters replaced, white space
// collapsed, cut to `limit` characters, trailing dots gone, device names
// prefixed; "无主题" when nothing is left.
std::string safe_name(std::string_view text, std::optional<std::size_t> limit);
std::string sanitize_file_name(std::string_view text);
// A name or line from outside (a subject, an address, an attachment's name) as
// it may be shown to a person: control characters and the invisible format
// characters that reorder or hide text (U+202E and the like) become "_", line
// breaks and tabs a space, so "invoice\u202Etxt.sh" cannot pass for a text file.
std::string readable_outside_text(std::string_view text);
// Text safe inside a Markdown table cell: "|" becomes U+FF0F, line breaks blanks.
std::string markdown_cell(std::string_view text);
// The file name an attachment is written under (before any counter).
std::string attachment_file_name(std::string_view name);
// The message folder name for a message time already shifted to local time.
std::string message_folder_name(const ParsedMail& mail, std::int64_t local_secs);
// Local message time in seconds: at_ms rounded down to seconds plus the offset.
std::int64_t local_message_secs(std::int64_t at_ms, std::int32_t utc_offset_seconds);
// The Markdown summary file's text.
std::string summary_markdown(const ParsedMail& mail, const SaveMailContext& ctx, std::int64_t local_secs,
                             const std::vector<std::string>& written, const std::vector<SkippedAttachment>& skipped);

SaveResult<void> write_marked_file(const fs::path& path, std::string_view bytes);
SaveResult<void> write_save_token(const fs::path& folder, std::string_view state_word, std::string_view token);
SaveTokenState read_save_token(const fs::path& folder, std::string_view token);
std::vector<std::string> list_saved_attachments(const fs::path& folder);

}  // namespace qv::mail

// The visible form of a saved message: safe names for folders and files, the
// Markdown summary file, and the attachment policy. Users open these folders in a
// file manager, so every name and text here is what they see.
#include <array>
#include <chrono>
#include <cstdio>

#include "qv-mail/save.h"
#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Characters kept of each part of a folder or attachment name: long enough to
// recognise, short enough that the whole path stays far below system limits.
constexpr std::size_t kSenderChars = 16;
constexpr std::size_t kSubjectChars = 40;
constexpr std::size_t kStemChars = 60;
// Counts the dot as well: attachment_file_name cuts the extension from the dot onwards, so ".pdf"
// uses four of the sixteen.
constexpr std::size_t kExtensionChars = 16;

// Entries must be lower case, because attachment_refusal compares them with a lower-cased type.
// The array size must equal the number of entries: a larger size adds an empty string, which would
// match an empty declared type.
constexpr std::array<std::string_view, 18> kActiveMimeTypes = {
    "application/x-msdownload",      "application/x-dosexec",
    "application/x-executable",      "application/x-msi",
    "application/x-chm",             "application/x-ms-installer",
    "application/vnd.microsoft.portable-executable", "application/x-msdos-program",
    "application/vnd.ms-htmlhelp",   "application/x-iso9660-image",
    "application/x-cd-image",        "application/javascript",
    "application/x-javascript",      "text/html",
    "text/javascript",               "application/xhtml+xml",
    "application/x-ms-shortcut",     "image/svg+xml"};

// Lower case and without the dot. A size above the number of entries would add an empty string
// here too, and a name such as "file." would then be allowed.
constexpr std::array<std::string_view, 23> kAllowedExtensions = {
    "md",  "7z",  "gz",  "xz",  "pdf", "txt", "csv", "jpg",  "png",  "gif",  "bmp", "tif",
    "zip", "rar", "tar", "bz2", "docx", "xlsx", "pptx", "jpeg", "webp", "tiff", "heic"};

// The first range includes U+200D, the zero-width joiner, so a joined emoji sequence comes out
// with "_" between its parts.
bool is_invisible_format(char32_t c) {
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// Expects the part of a name before its first dot, since Windows reserves "con.txt" as well as
// "CON". The test ignores case; "com1" is reserved, while "com10" has five bytes and is not.
bool is_reserved_device(std::string_view base) {
  const std::string up = ascii_upper(base);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// The member types match the %04d and %02u formats that print them; change both together.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute;
};

CivilTime civil(std::int64_t secs) {
  using namespace std::chrono;
  std::int64_t days_part = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a step down to the earlier day: -1
  // gives day 0 and remainder -1, corrected to day -1 and 86399, which is 1969-12-31 23:59.
  if (rem < 0) {
    rem += 86400;
    --days_part;
  }
  const year_month_day ymd{sys_days{days{days_part}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(rem / 3600), static_cast<unsigned>((rem % 3600) / 60)};
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  for (char32_t c : to_chars(text)) {
    // Tabs and line breaks fall under the control range and become "_", so safe_name never sees
    // them as white space: "a\tb" ends as "a_b".
    const bool forbidden = c == U'\\' || c == U'/' || c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' ||
                           c == U'>' || c == U'|' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_invisible_format(c);
    if (forbidden) {
      out.push_back('_');
    } else {
      append_char(out, c);
    }
  }
  return out;
}

std::string readable_outside_text(std::string_view text) {
  std::string out;
  for (char32_t c : to_chars(text)) {
    // This test must come first, since these three characters also lie in the control range below
    // and would otherwise become "_".
    if (c == U'\t' || c == U'\n' || c == U'\r') {
      out.push_back(' ');
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || is_invisible_format(c)) {
      out.push_back('_');
    } else {
      append_char(out, c);
    }
  }
  return out;
}

std::string safe_name(std::string_view text, std::optional<std::size_t> limit) {
  std::u32string chars;
  bool gap = false;
  for (char32_t c : to_chars(sanitize_file_name(text))) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    // A run of white space is written only when another character follows, so leading and trailing
    // runs vanish and inner ones shrink to one space.
    if (gap && !chars.empty()) chars.push_back(U' ');
    gap = false;
    chars.push_back(c);
  }
  // The limit counts code points, so a cut never splits a UTF-8 sequence. Trimming comes
  // afterwards because the cut itself can leave a space or dot at the end.
  if (limit && chars.size() > *limit) chars.resize(*limit);
  chars = trim(chars);
  while (!chars.empty() && (chars.back() == U'.' || chars.back() == U' ')) chars.pop_back();
  std::string out = from_chars(chars);
  // Checked after the trimming, which can uncover a device name: "NUL." becomes "NUL" and then
  // "_NUL". The prefix is added after the cut, so the result can be one character over the limit.
  if (is_reserved_device(out.substr(0, out.find('.')))) out = "_" + out;
  if (out.empty()) out = kNoSubject;
  return out;
}

std::string markdown_cell(std::string_view text) {
  std::string out;
  // Going byte by byte is enough for UTF-8, because every byte of a multi-byte character is 0x80
  // or above and cannot equal these ASCII characters.
  for (char c : text) {
    if (c == '|') {
      out += "\uFF0F";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string attachment_file_name(std::string_view name) {
  // Cleaning the whole name first removes trailing dots and blanks, so "a.pdf. " still yields the
  // extension ".pdf".
  const std::string f = safe_name(name, std::nullopt);
  const std::u32string chars = to_chars(f);
  const std::size_t dot = chars.rfind(U'.');
  // A name whose only dot comes first, such as ".profile", has no stem and is cut as a whole.
  // Otherwise only the stem is shortened to sixty, which keeps the extension of a long name;
  // "..pdf" has an empty stem and becomes "无主题.pdf".
  if (dot != std::u32string::npos && dot > 0) {
    const std::string stem = safe_name(from_chars(std::u32string_view(chars).substr(0, dot)), kStemChars);
    const std::string ext = from_chars(std::u32string_view(chars).substr(dot, kExtensionChars));
    return stem + ext;
  }
  return safe_name(f, kStemChars);
}

std::int64_t local_message_secs(std::int64_t at_ms, std::int32_t utc_offset_seconds) {
  // Times the folder names can write: years 0 to 9999.
  constexpr std::int64_t kMinSecs = -62'167'219'200;
  constexpr std::int64_t kMaxSecs = 253'402'300'799;
  // Rounds down for negative times too: -1500 ms gives -1 and a remainder of -500, hence -2.
  std::int64_t secs = at_ms / 1000 - ((at_ms % 1000) < 0 ? 1 : 0);
  // The one-day margin keeps the year within four digits after an offset of up to a day. A time
  // outside the range becomes the start of 1970, before the offset is added.
  if (secs < kMinSecs + 86'400 || secs > kMaxSecs - 86'400) secs = 0;
  return secs + utc_offset_seconds;
}

std::string message_folder_name(const ParsedMail& mail, std::int64_t local_secs) {
  const CivilTime t = civil(local_secs);
  char stamp[48];
  // The hour and minute have no colon between them, as a colon is forbidden in names. Fixed widths
  // make the folders sort by time.
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u_%02u%02u", t.year, t.month, t.day, t.hour, t.minute);
  std::string sender = trim(mail.from_name);
  // Falls back to the part before "@", or to the whole address when it has none.
  if (sender.empty()) sender = mail.from_addr.substr(0, mail.from_addr.find('@'));
  const std::string subject = trim(mail.subject);
  return std::string(stamp) + "_" + safe_name(sender, kSenderChars) + "_" +
         safe_name(subject.empty() ? kNoSubject : subject, kSubjectChars);
}

std::string summary_markdown(const ParsedMail& mail, const SaveMailContext& ctx, std::int64_t local_secs,
                             const std::vector<std::string>& written, const std::vector<SkippedAttachment>& skipped) {
  const CivilTime t = civil(local_secs);
  char when[48];
  std::snprintf(when, sizeof when, "%04d-%02u-%02u %02u:%02u", t.year, t.month, t.day, t.hour, t.minute);
  const std::string subject = trim(mail.subject);
  std::string md;
  // Turning line breaks into blanks matters here as well as in the table, since a break would end
  // the heading early.
  md += "# " + markdown_cell(readable_outside_text(subject.empty() ? kNoSubject : subject)) + "\n\n";
  md += "| 项目 | 内容 |\n|---|---|\n";
  const std::string sender = mail.from_name.empty() ? mail.from_addr : mail.from_name + " <" + mail.from_addr + ">";
  md += "| 发件人 | " + markdown_cell(readable_outside_text(sender)) + " |\n";
  md += "| 收件人 | " + markdown_cell(readable_outside_text(mail.to)) + " |\n";
  md += std::string("| 时间 | ") + when + " |\n";
  md += "| 邮箱 | " + markdown_cell(readable_outside_text(ctx.mailbox)) + " |\n";
  if (mail.forwarded) md += "| 转发 | 从 " + markdown_cell(readable_outside_text(mail.via.value_or("别的邮箱"))) + " 转发来的 |\n";
  const char* level = ctx.score.level == MailLevel::High ? "高" : ctx.score.level == MailLevel::Mid ? "中" : "低";
  md += std::string("| 重要程度 | ") + level + "（" + markdown_cell(readable_outside_text(join(ctx.score.reasons, "；"))) + "） |\n";
  md += "| 本机摘要 | " + markdown_cell(readable_outside_text(ctx.summary_line)) + " |\n";
  // The row lists written names first, then each skipped one with its reason.
  if (!mail.attachments.empty()) {
    std::vector<std::string> items(written.begin(), written.end());
    for (const SkippedAttachment& s : skipped) items.push_back(readable_outside_text(s.label) + "（没存：" + s.reason + "）");
    md += "| 附件 | " + markdown_cell(join(items, "、")) + " |\n";
  }
  md += "\n> 这是览匣从邮箱里只读下载的副本。原邮件留在邮箱里，已读状态没有改变。\n\n## 正文\n\n";
  if (mail.header_only) {
    md += "（邮件太大，览匣没有下载正文。请到网页版邮箱查看。）\n";
  } else {
    md += trim(mail.body) + "\n";
    if (mail.body_cut) md += "\n（正文太长，览匣只读了前面的部分。完整的邮件请到网页版邮箱查看。）\n";
  }
  return md;
}

std::optional<std::string> attachment_refusal(std::string_view name, std::optional<std::string_view> mime) {
  if (mime) {
    // Drops parameters, so "text/html; charset=utf-8" is compared as "text/html". The type is
    // judged before the name: "photo.jpg" declared as image/svg+xml is refused despite its
    // extension.
    std::string_view type = mime->substr(0, mime->find(';'));
    const std::string t = ascii_lower(trim(type));
    for (std::string_view a : kActiveMimeTypes) {
      if (t == a) return kActiveContentRefusal;
    }
    if (t.find("macroenabled") != std::string::npos) return kActiveContentRefusal;
  }
  // Only the last extension counts, so "invoice.pdf.exe" is judged as "exe". A missing type skips
  // the check above, but the name must still pass this list.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kFileTypeRefusal;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (std::string_view a : kAllowedExtensions) {
    if (ext == a) return std::nullopt;
  }
  return kFileTypeRefusal;
}

}  // namespace qv::mail

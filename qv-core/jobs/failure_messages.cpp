// The failure-message builders. Chinese texts are composed here; the English
// ones come from the catalogue by key, so every rule below carries its key.
#include "qv-core/jobs/failure_messages.h"

#include <unicode/ucasemap.h>

#include <array>
#include <memory>
#include <string>

#include "qv-base/utf8.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace {

using parser::ParseError;
using parser::ParseErrorKind;

Json args1(std::string_view name, std::string value) { return Json::object({{std::string(name), Json(std::move(value))}}); }

// Full Unicode lower case; the text unchanged when ICU refuses it.
std::string unicode_lower(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &err), &ucasemap_close);
  if (U_FAILURE(err)) return std::string(s);
  std::string out(s.size() * 3 + 4, '\0');
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

// The budget labels the page translates in place.
LocalizedText budget_resource(const std::string& label) {
  struct Res {
    std::string_view label, key;
  };
  static constexpr std::array<Res, 7> kRes{{
      {parser::kResPages, "msg.parse.res.pages"},
      {parser::kResTime, "msg.parse.res.time"},
      {parser::kResMemory, "msg.parse.res.memory"},
      {parser::kResZipEntries, "msg.parse.res.zipEntries"},
      {parser::kResRelations, "msg.parse.res.relations"},
      {parser::kResWork, "msg.parse.res.work"},
      {parser::kResSharedChars, "msg.parse.res.sharedChars"},
  }};
  for (const auto& r : kRes)
    if (r.label == label) return new_keyed_text(r.key, label);
  return LocalizedText{label, std::nullopt, Json::object()};
}

// The message cut before its first bracket, trailing colons dropped, when
// something stands before it.
std::string shortened_message(const std::string& msg) {
  size_t cut = std::string::npos;
  for (std::string_view mark : {"[", "(", "（"}) cut = std::min(cut, msg.find(mark));
  if (cut == std::string::npos) return msg;
  std::string_view head = trim_white_space(std::string_view(msg).substr(0, cut));
  if (head.empty()) return msg;
  for (;;) {
    if (head.ends_with(":")) {
      head.remove_suffix(1);
    } else if (head.ends_with("：")) {
      head.remove_suffix(std::string_view("：").size());
    } else {
      break;
    }
  }
  return std::string(head);
}

}  // namespace

std::string_view parse_error_code(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::Unsupported: return "E_UNSUPPORTED";
    case ParseErrorKind::NotFound: return "E_NOT_FOUND";
    case ParseErrorKind::Locked: return "E_LOCKED";
    case ParseErrorKind::Encrypted: return "E_ENCRYPTED";
    case ParseErrorKind::Corrupt: return "E_CORRUPT";
    case ParseErrorKind::TooLarge: return "E_TOO_LARGE";
    case ParseErrorKind::BudgetExceeded: return "E_TOO_LARGE";
    case ParseErrorKind::Io: return "E_IO";
  }
  return "E_IO";
}

// Whether a reader's detail is a library's text rather than ours: the
// libraries answer in plain ASCII English, our own details are Chinese.
static bool is_library_text(std::string_view detail) {
  if (detail.empty()) return false;
  for (char c : detail) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

LocalizedText parse_error_message(const ParseError& e) {
  switch (e.kind) {
    case ParseErrorKind::Unsupported:
      return new_keyed_text("msg.parse.unsupported", fill_template("不支持的格式：{}", {e.text}), args1("ext", e.text));
    case ParseErrorKind::NotFound: return new_keyed_text("msg.parse.notFound", "文件不存在");
    case ParseErrorKind::Locked: return new_keyed_text("msg.parse.locked", "文件被其他程序占用");
    case ParseErrorKind::Encrypted: return new_keyed_text("msg.parse.encrypted", "文件有密码");
    case ParseErrorKind::Corrupt: {
      if (!is_library_text(e.text))
        return new_keyed_text("msg.parse.corrupt", fill_template("文件损坏：{}", {e.text}), args1("detail", e.text));
      // A reading library's own words (libzip's "Not a zip archive") are in
      // English whatever the reader's language: ours stand in their place.
      LocalizedText detail = new_keyed_text("msg.parse.corruptStructure", "结构读不出来");
      LocalizedText m = new_keyed_text("msg.parse.corrupt", fill_template("文件损坏：{}", {detail.text}),
                                       args1("detail", detail.text));
      return add_keyed_text_arg(std::move(m), "detail", std::move(detail));
    }
    case ParseErrorKind::TooLarge: {
      std::string size = std::to_string(e.size);
      return new_keyed_text("msg.parse.tooLarge", fill_template("文件太大：{} 字节", {size}), args1("bytes", size));
    }
    case ParseErrorKind::BudgetExceeded: {
      std::string limit = parser::budget_limit_text(e);
      LocalizedText m = new_keyed_text("msg.parse.budget", fill_template("解析预算超限：{}（上限 {}）", {e.text, limit}),
                                       Json::object({{"limit", Json(limit)}, {"resource", Json(e.text)}}));
      // The unit of the time limit is a word, said in the reader's language;
      // "1 GB" reads the same in both.
      if (e.text == parser::kResTime) {
        const std::string n = std::to_string(e.limit);
        m = add_keyed_text_arg(std::move(m), "limit", new_keyed_text("msg.parse.seconds", limit, args1("n", n)));
      }
      return add_keyed_text_arg(std::move(m), "resource", budget_resource(e.text));
    }
    case ParseErrorKind::Io:
      return new_keyed_text("msg.parse.io", fill_template("读取失败：{}", {e.text}), args1("detail", e.text));
  }
  return new_keyed_text("msg.parse.io", fill_template("读取失败：{}", {e.text}), args1("detail", e.text));
}

LocalizedText parse_failure_message(const ParseError& e) {
  switch (e.kind) {
    case ParseErrorKind::Unsupported:
      return new_keyed_text("msg.fail.unsupported", fill_template("这个版本还不支持 .{} 文件", {e.text}),
                            args1("ext", e.text));
    case ParseErrorKind::Corrupt:
      return new_keyed_text("msg.fail.parseCorrupt", "文件损坏，读不出内容（可能没下载完整）");
    case ParseErrorKind::TooLarge: {
      // The limit that refused the file is named: a file far under the file
      // limit can still hold a part that unpacks past the member limit.
      std::string mb = std::to_string(e.limit >> 20);
      if (e.text == parser::kLimitMember)
        return new_keyed_text("msg.fail.memberTooLarge",
                              fill_template("文件里有一部分解压后太大（超过 {} MB），先不收录内容", {mb}),
                              args1("mb", mb));
      if (e.text == parser::kLimitUnpacked)
        return new_keyed_text("msg.fail.unpackedTooLarge",
                              fill_template("文件解压后太大（一共超过 {} MB），先不收录内容", {mb}), args1("mb", mb));
      return new_keyed_text("msg.fail.tooLarge", fill_template("文件太大（超过 {} MB），先不收录内容", {mb}),
                            args1("mb", mb));
    }
    case ParseErrorKind::Io:
      if (parser::parse_error_text(e).find("os error 362") != std::string::npos)
        return new_keyed_text("msg.fail.cloud", "这个文件在云盘里，还没下载到电脑上，所以读不了");
      return new_keyed_text("msg.fail.busy", "暂时读不了这个文件（可能正被别的软件占用）");
    default: return parse_error_message(e);
  }
}

LocalizedText copy_failure_message(std::string_view text) {
  struct Known {
    std::string_view text, key;
  };
  static constexpr std::array<Known, 4> kKnown{{
      {"存储位置不可用（U 盘没插？）", "msg.copy.notFound"},
      {"存储位置的文件夹变成了快捷连接（符号链接或目录联接），为安全起见不写入", "msg.copy.destLink"},
      {"复制后校验不一致", "msg.copy.mismatch"},
      {"原文件变成了指向来源文件夹外面的快捷连接，为安全起见不复制", "msg.copy.srcLink"},
  }};
  for (const auto& k : kKnown)
    if (k.text == text) return new_keyed_text(k.key, std::string(text));
  return LocalizedText{std::string(text), std::nullopt, Json::object()};
}

LocalizedText device_gone_message() {
  return new_keyed_text("msg.copy.deviceGone", "U 盘或移动硬盘拔掉了，插回来会自动接着保存");
}

LocalizedText job_failure_message(const ApiError& e) {
  const std::string lower = unicode_lower(e.msg);
  if (contains_any(lower, {"vc++", "vcredist"}) || e.code == "E_VCREDIST")
    return new_keyed_text("msg.fail.vcredist",
                          "AI 引擎启动不了，多半是这台电脑缺 Node.js（或版本太旧）：请用系统的软件包管理器安装 "
                          "nodejs（20 及以上），到“系统设置 → 运行环境”确认后，再点“重试安装”");
  if (e.msg.starts_with("U 盘离线组件位置不对"))
    return new_keyed_text("msg.fail.kitPlace",
                          "AI 组件包位置不对：要把整个“览匣离线组件”文件夹原样拷到 U 盘最外层（里面是 ai-engine "
                          "文件夹）。这个版本只从组件包安装，不联网下载。拷好后点“重试”");
  if (e.msg.starts_with("U 盘离线组件不完整")) {
    LocalizedText why = e.msg.find("拷坏了") != std::string::npos
                            ? new_keyed_text("msg.fail.kitBroken", "有文件拷坏了")
                            : new_keyed_text("msg.fail.kitMissing", "缺文件");
    LocalizedText m = new_keyed_text(
        "msg.fail.kitIncomplete",
        fill_template("AI 组件包不完整（{}）。这个版本只从组件包安装，不联网下载：请重新拷一份“览匣离线组件”，再点“重试”",
                      {why.text}));
    return add_keyed_text_arg(std::move(m), "why", why);
  }
  if (contains_any(lower, {"os error 362", "errno 22", "cloud"}))
    return new_keyed_text("msg.fail.cloud", "这个文件在云盘里，还没下载到电脑上，所以读不了");
  if (e.code == "E_NETWORK" || contains_any(lower, {"10013", "10060", "10061", "dns", "timed out", "connection"}))
    return new_keyed_text("msg.fail.network",
                          "连不上下载服务器：可能是网络没连上，或者被防火墙、安全软件拦住了。检查网络后点“重试”");
  // SQLite says "database or disk is full" when the data folder's disk is.
  if (is_disk_full_text(e.msg))
    return new_keyed_text("msg.fail.space", "硬盘空间不够了，清理一些空间后点“重试”");
  if (contains_any(lower, {"os error 5", "permission denied", "access is denied"}))
    return new_keyed_text("msg.fail.permission", "没有权限读写这个位置");
  if (lower.find("校验不对") != std::string::npos)
    return new_keyed_text("msg.fail.checksum", "下载的文件不完整或被改过，已经删掉了，点“重试”会重新下载");
  if (e.code == "E_CORRUPT") return new_keyed_text("msg.fail.corrupt", "文件读不出来，可能已经损坏");
  // A failed job is not tried again by itself (only a shutdown puts one back
  // in the queue): the words send the person to "重试" rather than promise it.
  if (e.code == "E_ENGINE")
    return new_keyed_text("msg.fail.engine",
                          "AI 引擎没响应：点“重试”再试一次；一直不行可以到设置里重新安装 AI 引擎");
  LocalizedText m{shortened_message(e.msg), std::nullopt, Json::object()};
  if (e.key) {
    m.key = e.key;
    m.args = e.args;
  }
  return m;
}

}  // namespace qv

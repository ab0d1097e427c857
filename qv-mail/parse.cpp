// parse_mail over GMime 3. GMime reads the MIME structure, transfer encodings,
// encoded words and charsets; this file decides which parts are the readable
// body and which are attachments, and shapes the result the mail store keeps.
#include "qv-mail/parse.h"

#include <gmime/gmime.h>
#include <openssl/evp.h>

#include <mutex>

#include "qv-mail/forward.h"
#include "qv-mail/header_words.h"
#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Deepest nesting of multiparts and attached messages walked: real mail stays
// far below it, and a hostile message must not exhaust the stack.
constexpr int kMaxPartDepth = 64;

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct GUnref {
  T* p;
  ~GUnref() {
    if (p) g_object_unref(p);
  }
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string str_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// Bytes of a part's content with the transfer encoding undone.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  GUnref<GMimeStream> hold{mem};
  g_mime_data_wrapper_write_to_stream(wrapper, mem);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Text of a text part as UTF-8: declared charsets are converted; an unknown or
// missing charset keeps the bytes, with invalid sequences replaced.
std::string part_text(GMimePart* part) {
  const char* cs = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  return charset_to_utf8(decoded_content(part), cs ? cs : "");
}

bool type_is(GMimeObject* obj, const char* type, const char* sub) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  return ct && g_mime_content_type_is_type(ct, type, sub);
}

bool has_param(const char* v) { return v != nullptr; }

// Whether a part carries a file name anywhere.
bool has_file_name(GMimeObject* obj) {
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  if (disp && has_param(g_mime_content_disposition_get_parameter(disp, "filename"))) return true;
  return has_param(g_mime_object_get_content_type_parameter(obj, "name"));
}

bool is_attachment_disposition(GMimeObject* obj) {
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  return disp && g_mime_content_disposition_is_attachment(disp);
}

struct BodyPart {
  GMimePart* part;
  bool html;
};

// The body and attachment lists of one message, in document order.
struct Layout {
  std::vector<BodyPart> text_bodies;
  std::vector<GMimePart*> html_bodies;
  std::vector<GMimeObject*> attachments;  // parts and attached messages
};

bool is_inline_text(GMimeObject* obj, bool html) {
  return GMIME_IS_PART(obj) && type_is(obj, "text", html ? "html" : "plain") && !is_attachment_disposition(obj) &&
         !has_file_name(obj);
}

// In an alternative, the plain part is the readable text and the HTML part the
// formatted one; a related group stands for its first (root) part.
void find_alternatives(GMimeObject* obj, GMimePart*& plain, GMimePart*& html, int depth) {
  if (depth > kMaxPartDepth) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    const bool related = type_is(obj, "multipart", "related");
    for (int i = 0; i < n && (!related || i < 1); ++i) {
      find_alternatives(g_mime_multipart_get_part(mp, i), plain, html, depth + 1);
    }
    return;
  }
  if (!plain && is_inline_text(obj, false)) plain = GMIME_PART(obj);
  if (!html && is_inline_text(obj, true)) html = GMIME_PART(obj);
}

void walk(GMimeObject* obj, Layout& out, int depth, std::vector<GMimeObject*>& used) {
  if (!obj || depth > kMaxPartDepth) return;
  if (GMIME_IS_MESSAGE_PART(obj)) {
    out.attachments.push_back(obj);
    return;
  }
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    if (type_is(obj, "multipart", "alternative")) {
      GMimePart* plain = nullptr;
      GMimePart* html = nullptr;
      find_alternatives(obj, plain, html, depth);
      if (plain) out.text_bodies.push_back({plain, false});
      if (html) out.html_bodies.push_back(html);
      if (!plain && html) out.text_bodies.push_back({html, true});
      if (plain) used.push_back(GMIME_OBJECT(plain));
      if (html) used.push_back(GMIME_OBJECT(html));
    }
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), out, depth + 1, used);
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  for (GMimeObject* u : used) {
    if (u == obj) return;
  }
  const bool plain = is_inline_text(obj, false);
  const bool html = is_inline_text(obj, true);
  if (plain || html) {
    out.text_bodies.push_back({GMIME_PART(obj), html});
    if (html) out.html_bodies.push_back(GMIME_PART(obj));
    return;
  }
  // Signatures of signed messages are not something the user attached.
  if (type_is(obj, "application", "pgp-signature") || type_is(obj, "application", "pkcs7-signature")) return;
  out.attachments.push_back(obj);
}

Layout layout_of(GMimeMessage* msg) {
  Layout out;
  std::vector<GMimeObject*> used;
  walk(g_mime_message_get_mime_part(msg), out, 0, used);
  return out;
}

// The raw value of the last header of that name of a part or message (ASCII
// case ignored).
std::optional<std::string> raw_header_of(GMimeObject* obj, const char* name) {
  GMimeHeaderList* hl = g_mime_object_get_header_list(obj);
  const int n = hl ? g_mime_header_list_get_count(hl) : 0;
  for (int i = n - 1; i >= 0; --i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) {
      return str_or_empty(g_mime_header_get_raw_value(h));
    }
  }
  return std::nullopt;
}

// A file name parameter as text. GMime's value stands unless the raw value
// holds encoded words (a common form for names outside ASCII), which are
// decoded word by word here; the continued "name*" forms are GMime's.
std::string parameter_text(GMimeObject* obj, const char* header, const char* param, const char* gmime_value) {
  if (auto raw = raw_header_of(obj, header)) {
    if (auto value = raw_parameter(*raw, param); value && value->find("=?") != std::string::npos) {
      return decode_header_text(*value);
    }
  }
  return lossy_utf8(gmime_value);
}

ParsedAttachment attachment_of(GMimeObject* obj, bool nested) {
  ParsedAttachment a;
  a.nested = nested;
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
  const char* fname = disp ? g_mime_content_disposition_get_parameter(disp, "filename") : nullptr;
  const char* name = g_mime_object_get_content_type_parameter(obj, "name");
  if (fname) {
    a.name = parameter_text(obj, "Content-Disposition", "filename", fname);
  } else if (name) {
    a.name = parameter_text(obj, "Content-Type", "name", name);
  } else {
    a.name = kUnnamedAttachment;
  }
  if (g_mime_object_get_header(obj, "Content-Type")) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
    const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
    if (type && sub && *sub) a.mime = lossy_utf8(std::string(type) + "/" + sub);
  }
  GMimePart* part = GMIME_PART(obj);
  a.data = type_is(obj, "text", "*") ? part_text(part) : decoded_content(part);
  return a;
}

void collect_attachments(GMimeMessage* msg, bool nested, int depth, std::vector<ParsedAttachment>& out) {
  if (depth > kMaxPartDepth) return;
  for (GMimeObject* obj : layout_of(msg).attachments) {
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner) collect_attachments(inner, true, depth + 1, out);
      continue;
    }
    out.push_back(attachment_of(obj, nested));
  }
}

void read_list(InternetAddressList* list, std::vector<AddressEntry>& out, int depth) {
  if (!list || depth > kMaxPartDepth) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      read_list(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
      continue;
    }
    AddressEntry e;
    e.name = trim(lossy_utf8(str_or_empty(internet_address_get_name(ia))));
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      std::string addr = lossy_utf8(str_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia))));
      // GMime reads a mailbox that is only a quoted string as an address; it is
      // a display name without an address.
      if (e.name.empty() && addr.size() >= 2 && addr.front() == '"') {
        std::string unq;
        std::size_t k = 1;
        for (; k < addr.size() && addr[k] != '"'; ++k) {
          if (addr[k] == '\\' && k + 1 < addr.size()) ++k;
          unq.push_back(addr[k]);
        }
        if (k == addr.size() - 1) {
          e.name = trim(unq);
          addr.clear();
        }
      }
      e.address = lower(addr);
    }
    if (e.address.empty() && e.name.find('@') != std::string::npos) {
      e.address = extract_address(e.name);
      std::string n2 = e.name.substr(0, e.name.find('<'));
      n2 = trim(n2);
      std::size_t b = 0;
      std::size_t en = n2.size();
      while (b < en && n2[b] == '"') ++b;
      while (en > b && n2[en - 1] == '"') --en;
      e.name = n2.substr(b, en - b);
    }
    out.push_back(std::move(e));
  }
}

// The raw value of the last top-level header of that name (ASCII case ignored).
std::optional<std::string> raw_header(GMimeMessage* msg, const char* name) {
  return raw_header_of(GMIME_OBJECT(msg), name);
}

// The addresses of every top-level header of that name, in order, with their
// display names decoded word by word before GMime reads the list.
void read_addresses(GMimeMessage* msg, const char* name, std::vector<AddressEntry>& out) {
  GMimeHeaderList* hl = g_mime_object_get_header_list(GMIME_OBJECT(msg));
  const int n = g_mime_header_list_get_count(hl);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(hl, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) != 0) continue;
    const std::string text = decode_header_phrases(str_or_empty(g_mime_header_get_raw_value(h)));
    InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
    if (!list) continue;
    GUnref<InternetAddressList> hold{list};
    read_list(list, out, 0);
  }
}

// A header value for the forwarded rules: trimmed and lower case, empty when
// absent or not UTF-8.
std::string rule_value(GMimeMessage* msg, const char* name) {
  auto raw = raw_header(msg, name);
  if (!raw || !is_valid_utf8(*raw)) return {};
  return lower(trim(*raw));
}

std::string message_id_of(GMimeMessage* msg) {
  auto raw = raw_header(msg, "Message-ID");
  if (!raw) return {};
  std::string v = lossy_utf8(*raw);
  std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
  // The last identifier in angle brackets wins; a bare value stands as it is.
  std::optional<std::string> last;
  std::size_t at = 0;
  while ((at = v.find('<', at)) != std::string::npos) {
    const std::size_t close = v.find('>', at + 1);
    if (close == std::string::npos) break;
    last = v.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  return trim(last ? *last : v);
}

std::string format_to(const std::vector<AddressEntry>& list) {
  std::string out;
  for (const AddressEntry& e : list) {
    if (!out.empty()) out += "、";
    out += e.name.empty() ? e.address : e.name + " <" + e.address + ">";
  }
  return out;
}

}  // namespace

std::string extract_address(std::string_view s) {
  const std::size_t lt = s.find('<');
  const std::size_t gt = s.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) {
    return lower(trim(s.substr(lt + 1, gt - lt - 1)));
  }
  const std::u32string chars = to_chars(s);
  std::u32string piece;
  auto take = [&](const std::u32string& p) -> std::optional<std::string> {
    if (p.find(U'@') == std::u32string::npos) return std::nullopt;
    std::size_t b = 0;
    std::size_t e = p.size();
    while (b < e && (p[b] == U'<' || p[b] == U'>')) ++b;
    while (e > b && (p[e - 1] == U'<' || p[e - 1] == U'>')) --e;
    return lower(from_chars(p.substr(b, e - b)));
  };
  for (char32_t c : chars) {
    if (is_space(c) || c == U'"' || c == U',' || c == U';') {
      if (auto r = take(piece)) return *r;
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  return take(piece).value_or("");
}

std::optional<ParsedMail> parse_mail(std::string_view raw, std::string_view account_address,
                                     std::int64_t received_ms) {
  ensure_gmime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GUnref<GMimeParser> hold_parser{parser};
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (!msg) return std::nullopt;
  GUnref<GMimeMessage> hold_msg{msg};

  ParsedMail m;
  const std::string account = lower(trim(account_address));
  m.subject = trim(decode_header_text(raw_header(msg, "Subject").value_or("")));

  std::vector<AddressEntry> from, to, cc;
  read_addresses(msg, "From", from);
  read_addresses(msg, "To", to);
  read_addresses(msg, "Cc", cc);
  if (!from.empty()) {
    m.from_name = from[0].name;
    m.from_addr = from[0].address;
  }
  m.to = format_to(to);

  const Layout layout = layout_of(msg);
  if (!layout.text_bodies.empty()) {
    const BodyPart& b = layout.text_bodies[0];
    std::string text = part_text(b.part);
    if (b.html) {
      HtmlText h = html_to_text_bounded(text, kMaxBodyBytes);
      m.body = std::move(h.text);
      m.body_cut = h.cut_short;
    } else {
      if (text.size() > kMaxBodyBytes) {
        std::size_t cut = kMaxBodyBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        m.body_cut = true;
      }
      m.body = std::move(text);
    }
  }
  bool all_html = true;
  for (const BodyPart& b : layout.text_bodies) all_html = all_html && b.html;
  m.has_html = !layout.html_bodies.empty() && all_html;

  std::int64_t date_ms = 0;
  if (GDateTime* dt = g_mime_message_get_date(msg)) date_ms = static_cast<std::int64_t>(g_date_time_to_unix(dt)) * 1000;

  m.message_id = message_id_of(msg);
  if (!m.message_id.empty()) {
    m.key = "mid:" + lower(m.message_id);
  } else {
    const std::string basis = m.from_addr + "\n" + m.subject + "\n" + std::to_string(date_ms);
    m.key = "h:" + sha256_hex(basis).substr(0, 32);
  }
  m.at_ms = received_ms > 0 ? received_ms : date_ms;

  ForwardInput fi;
  fi.account = account;
  fi.from = from;
  fi.to = to;
  fi.cc = cc;
  fi.sender = m.from_addr;
  fi.delivered_to = rule_value(msg, "Delivered-To");
  fi.x_forwarded_for = rule_value(msg, "X-Forwarded-For");
  fi.x_forwarded_to = rule_value(msg, "X-Forwarded-To");
  fi.resent_to = rule_value(msg, "Resent-To");
  auto unsubscribe = raw_header(msg, "List-Unsubscribe");
  fi.has_list_unsubscribe = unsubscribe && is_valid_utf8(*unsubscribe);
  for (GMimeObject* obj : layout.attachments) fi.has_attached_message = fi.has_attached_message || GMIME_IS_MESSAGE_PART(obj);
  fi.body = m.body;
  fi.subject = m.subject;
  const ForwardVerdict v = judge_forwarding(fi);
  m.forwarded = v.forwarded;
  m.via = v.via;
  m.bulk = v.bulk;

  collect_attachments(msg, false, 0, m.attachments);
  m.header_only = false;
  return m;
}

}  // namespace qv::mail

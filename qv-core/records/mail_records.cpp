/*
 * Turns mail records into JSON and reads the stored ones back. A record's members are listed by a
 * stateless functor that is called with a writer and the record: TextMembers streams them into a
 * JsonText, ValueMembers collects them in a JsonObject. For nested records the writer is handed
 * the inner record's functor and calls it with a new writer, so one call with StateMembers walks a
 * whole payload. The readers name their keys separately, so a key changed in SettingsMembers or
 * AttMembers must change in read_json too.
 */
#include "qv-core/records/mail_records.h"

#include <utility>

#include "qv-core/db/db.h"

namespace qv {

namespace {

// Every mail record is written in two forms from one member list: straight as
// text in declared order (events, stored texts) or as an object value whose keys
// fall into byte order (command replies). The member functions below take either
// writer, so the two forms cannot drift apart.

class TextMembers {
 public:
  // The writer only borrows its target, which must outlive it; write_record and build make a new
  // one on the stack for each object.
  explicit TextMembers(JsonText& t) : t_(t) {}
  void put(std::string_view key, const Json& v) { t_.field(key, v); }
  void put_keyed(std::string_view name, const std::optional<LocalizedText>& v) { write_keyed_text(t_, name, v); }
  template <class R, class F>
  void put_record(std::string_view key, const R& r, F members) {
    // The key must come directly before its object, since the next thing written becomes its
    // value.
    t_.key(key);
    write_record(t_, r, members);
  }
  template <class R, class F>
  void put_list(std::string_view key, const std::vector<R>& list, F members) {
    t_.key(key).begin_array();
    for (const auto& r : list) write_record(t_, r, members);
    t_.end_array();
  }
  // Static so that a record without a key can be written too: the outermost one in to_text, or an
  // element of an array. A nested record writes to the same JsonText, so its members must all be
  // written before end_object.
  template <class R, class F>
  static void write_record(JsonText& t, const R& r, F members) {
    t.begin_object();
    TextMembers m(t);
    members(m, r);
    t.end_object();
  }

 private:
  JsonText& t_;
};

class ValueMembers {
 public:
  explicit ValueMembers(JsonObject& o) : o_(o) {}
  // Each key should appear once in a member list: here a second put replaces the first value.
  void put(std::string_view key, Json v) { o_.insert_or_assign(std::string(key), std::move(v)); }
  void put_keyed(std::string_view name, const std::optional<LocalizedText>& v) { put_keyed_text(o_, name, v); }
  template <class R, class F>
  void put_record(std::string_view key, const R& r, F members) {
    put(key, build(r, members));
  }
  template <class R, class F>
  void put_list(std::string_view key, const std::vector<R>& list, F members) {
    JsonArray a;
    a.reserve(list.size());
    for (const auto& r : list) a.push_back(build(r, members));
    put(key, Json(std::move(a)));
  }
  // Builds depth first: an inner record is complete before its parent stores it. The object is
  // moved out only after members has returned, because m still refers to it until then.
  template <class R, class F>
  static Json build(const R& r, F members) {
    JsonObject o;
    ValueMembers m(o);
    members(m, r);
    return Json(std::move(o));
  }

 private:
  JsonObject& o_;
};

Json string_array(const std::vector<std::string>& list) {
  JsonArray a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return Json(std::move(a));
}

// The member lists are structs with a templated call operator because one argument has to work
// with both writers; a function template could not be passed without fixing the writer type first.
struct AttMembers {
  template <class M>
  void operator()(M& m, const MailAtt& a) const {
    m.put("name", a.name);
    m.put("kb", a.kb);
  }
};

struct SettingsMembers {
  template <class M>
  void operator()(M& m, const MailSettings& s) const {
    m.put("saveDir", s.save_dir);
    m.put("interval", s.interval);
    m.put("autoDays", s.auto_days);
    m.put("manualDays", s.manual_days);
    // put takes a finished value, so the list becomes a Json array even when the record is written
    // as text.
    m.put("vip", string_array(s.vip));
  }
};

struct AccountMembers {
  template <class M>
  void operator()(M& m, const MailAccountView& a) const {
    m.put("id", a.id);
    m.put("kind", a.kind);
    m.put("address", a.address);
    m.put("host", a.host);
    m.put("port", a.port);
    m.put("ai", a.ai);
    m.put("status", a.status);
    // An account with no last check has no "lastCheck" at all, neither null nor 0.
    if (a.last_check) m.put("lastCheck", *a.last_check);
    m.put_keyed("err", a.err);
  }
};

struct ItemMembers {
  template <class M>
  void operator()(M& m, const MailItemView& i) const {
    m.put("id", i.id);
    m.put("accountId", i.account_id);
    m.put("at", i.at);
    m.put("from", i.from);
    m.put("fromName", i.from_name);
    m.put("to", i.to);
    m.put("subject", i.subject);
    m.put("level", i.level);
    m.put("reasons", string_array(i.reasons));
    m.put("summary", i.summary);
    m.put("forwarded", i.forwarded);
    if (i.via) m.put("via", *i.via);
    // An empty list is still written, as [], while "via" and "savedPath" disappear when unset.
    m.put_list("attachments", i.attachments, AttMembers{});
    if (i.saved_path) m.put("savedPath", *i.saved_path);
    m.put("originalAvailable", i.original_available);
    m.put("isNew", i.is_new);
  }
};

struct CheckMembers {
  template <class M>
  void operator()(M& m, const MailCheckView& c) const {
    m.put("id", c.id);
    m.put("at", c.at);
    m.put("accountId", c.account_id);
    m.put("address", c.address);
    m.put("manual", c.manual);
    m.put("days", c.days);
    m.put("found", c.found);
    m.put("fresh", c.fresh);
    m.put("saved", c.saved);
    m.put_keyed("err", c.err);
    m.put_keyed("fix", c.fix);
  }
};

// The outermost member list. All five keys are written even for a default payload, whose three
// lists come out as [].
struct StateMembers {
  template <class M>
  void operator()(M& m, const MailStatePayload& p) const {
    m.put_list("accounts", p.accounts, AccountMembers{});
    m.put_record("settings", p.settings, SettingsMembers{});
    m.put_list("items", p.items, ItemMembers{});
    m.put_list("checks", p.checks, CheckMembers{});
    m.put("checking", p.checking);
  }
};

template <class R, class F>
std::string to_text(const R& r, F members) {
  // take() comes last, when write_record has closed the object and the text is complete.
  JsonText t;
  TextMembers::write_record(t, r, members);
  return t.take();
}

}  // namespace

std::string mail_state_payload_to_json(const MailStatePayload& p) { return to_text(p, StateMembers{}); }

// The message here uses the bare names "key" and "args", not the spread "textKey" and "textArgs",
// so put_keyed does not fit. Kind "ok", text "Saved" and key "msg.a.b" give
// {"kind":"ok","text":"Saved","key":"msg.a.b"}.
std::string notice_payload_to_json(const NoticePayload& p) {
  JsonText t;
  t.begin_object().field("kind", p.kind).field("text", p.text);
  if (p.key) t.field("key", *p.key);
  if (p.args.is_object() && !p.args.empty()) t.field("args", p.args);
  t.end_object();
  return t.take();
}

Json serialize_mail_state_payload(const MailStatePayload& p) { return ValueMembers::build(p, StateMembers{}); }
Json serialize_mail_account_view(const MailAccountView& a) { return ValueMembers::build(a, AccountMembers{}); }
Json serialize_mail_item_view(const MailItemView& m) { return ValueMembers::build(m, ItemMembers{}); }
Json serialize_mail_check_view(const MailCheckView& c) { return ValueMembers::build(c, CheckMembers{}); }
Json serialize_mail_settings(const MailSettings& s) { return ValueMembers::build(s, SettingsMembers{}); }

std::string mail_settings_to_json(const MailSettings& s) { return to_text(s, SettingsMembers{}); }

// The outermost value is an array with no key, so put_list cannot be used and the records are
// written one by one. A single attachment "a.pdf" of 12 KiB gives [{"name":"a.pdf","kb":12}].
std::string mail_attachments_to_json(const std::vector<MailAtt>& list) {
  JsonText t;
  t.begin_array();
  for (const auto& a : list) TextMembers::write_record(t, a, AttMembers{});
  t.end_array();
  return t.take();
}

std::optional<JsonError> read_json(const JsonNode& n, MailSettings& out) {
  // Clears a reused target before the read, so nothing from its earlier value can be mistaken for
  // input. The fields bind to the members of out, so the reset has to come first.
  out = MailSettings{};
  return read_record(n, RecordShape{"MailSettings"},
                     {field("saveDir", out.save_dir), field("interval", out.interval),
                      field("autoDays", out.auto_days), field("manualDays", out.manual_days),
                      field("vip", out.vip)});
}

std::optional<JsonError> read_json(const JsonNode& n, MailAtt& out) {
  out = MailAtt{};
  return read_record(n, RecordShape{"MailAtt"}, {field("name", out.name), field("kb", out.kb)});
}

std::expected<MailSettings, JsonError> mail_settings_from_json(std::string_view text) {
  // The template depends on the read_json overload for MailSettings above; the list reader below
  // needs the one for MailAtt.
  return read_json_text<MailSettings>(text);
}

std::expected<std::vector<MailAtt>, JsonError> mail_attachments_from_json(std::string_view text) {
  return read_json_text<std::vector<MailAtt>>(text);
}

// Code "E1" with message "no route" gives the text "E1: no route". The error's key is not passed
// on: a message with a key is translated by it, and the code in front belongs to this text only.
MailIssue mail_issue_from_api_error(const ApiError& e, LocalizedText fix) {
  return MailIssue{LocalizedText{e.code + ": " + e.msg, std::nullopt, Json::object()}, std::move(fix)};
}

// e.text() needs the full DbError type, which the header only declares; db.h is included above for
// this.
MailIssue mail_issue_from_db_error(const DbError& e, LocalizedText fix) {
  return MailIssue{LocalizedText{e.text(), std::nullopt, Json::object()}, std::move(fix)};
}

}  // namespace qv

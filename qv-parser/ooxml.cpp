// The Office container over libzip. Member count and declared sizes are checked
// over the central directory before any member is inflated, and every read stops
// one byte past the member limit or the document's total, whatever the member
// declared, so a container bomb costs almost nothing.
#include "qv-parser/ooxml.h"

#include <zip.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "qv-parser/unicode.h"
#include "qv-parser/xml.h"

namespace qv::parser {
namespace {

// Gives readers of ZIP-packed Office documents one route to text. open_package vets the archive
// and yields a Package; read_member then pulls single members out of it, and the relationship and
// core-property readers build on read_member, running check_xml before walking the events.
// Failures travel back as ParseResult errors, while an absent member is an ordinary empty result.
// The caller's ParseBudget is the state shared by these steps: unpacked bytes and relationships
// add up in it across calls, so one budget has to serve the whole document. finish_office_document
// comes last, once the pages are complete.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Bytes inflated per zip_fread call.
constexpr size_t kReadChunk = 64 * 1024;
// Bytes reserved up front for any member, and the most DEFLATE can expand one
// compressed byte to (its format allows a little over 1,030).
constexpr uint64_t kMinReserve = 64 << 10;
constexpr uint64_t kMaxDeflateRatio = 1032;
// The end-of-central-directory record alone takes 22 bytes.
constexpr size_t kMinZipBytes = 22;

// Copies the text into a string, so a caller may finalise the error straight afterwards.
std::string zip_message(zip_error_t* err) { return zip_error_strerror(err); }

// Reads the error kept in the archive handle, so call it before another libzip call can replace
// that error.
std::string archive_message(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Gives both event kinds as an owned string: a Reference goes through resolve_reference, anything
// else through decode_text, whose result is copied.
ParseResult<std::string> expand_event(const XmlEvent& ev) {
  if (ev.kind == XmlEventKind::Reference) return resolve_reference(ev.name);
  auto t = decode_text(ev);
  if (!t) return std::unexpected(t.error());
  return std::string(*t);
}

}  // namespace

// zip_discard frees the archive without writing anything back.
void Package::Deleter::operator()(zip* z) const { zip_discard(z); }
Package::Package(zip* z) : zip_(z) {}
// A move empties the source's zip_, so a moved-from package has no archive left to read.
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

bool is_compound_file(std::string_view bytes) {
  return bytes.size() >= 8 && bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

ParseResult<Package> open_package(std::string_view bytes, const ParseLimits& limits, ParseBudget& budget) {
  // libzip takes an empty input for an empty archive; a document is never that.
  if (bytes.size() < kMinZipBytes) return std::unexpected(ParseError::corrupt("Not a zip archive"));
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer: it stays the caller's and is read in place.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    // The message is copied before zip_error_fini, which releases what the error holds.
    std::string m = zip_message(&err);
    zip_error_fini(&err);
    return std::unexpected(ParseError::corrupt(m));
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    std::string m = zip_message(&err);
    zip_error_fini(&err);
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it.
    zip_source_free(src);
    return std::unexpected(ParseError::corrupt(m));
  }
  zip_error_fini(&err);
  // From here the package owns the archive, so each early return below also discards it.
  Package pkg(z);

  zip_int64_t n = zip_get_num_entries(z, 0);
  if (n < 0) return std::unexpected(ParseError::corrupt(archive_message(z)));
  if (static_cast<uint64_t>(n) > limits.max_zip_entries) {
    return std::unexpected(ParseError::budget(limits.max_zip_entries, std::string(kResZipEntries)));
  }
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(n); ++i) {
    if (auto s = budget.charge_work(1); !s) return std::unexpected(s.error());
    // Opening each member makes one that libzip cannot open fail the whole document now, not
    // halfway through reading. The handle closes at the end of each round, before the package can
    // be discarded.
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, i, 0));
    if (!f) return std::unexpected(ParseError::corrupt(archive_message(z)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return std::unexpected(ParseError::corrupt(archive_message(z)));
    }
    uint64_t s = st.size;
    if (s > limits.max_entry_bytes) return std::unexpected(ParseError::member_too_large(s, limits.max_entry_bytes));
    // Tested before the addition, because a wrapped sum would look small and pass the limit below.
    if (total > kU64Max - s) return std::unexpected(ParseError::unpacked_too_large(kU64Max, limits.max_unzipped_bytes));
    total += s;
    // Catches members that are acceptable singly but not together: with 64 MiB per member and 256
    // MiB in all, five members of 60 MiB fail at the fifth, when the total reaches 300 MiB.
    if (total > limits.max_unzipped_bytes) {
      return std::unexpected(ParseError::unpacked_too_large(total, limits.max_unzipped_bytes));
    }
  }
  return pkg;
}

ParseResult<std::optional<std::string>> read_member(Package& pkg, std::string_view name, const ParseLimits& limits,
                                                    ParseBudget& budget) {
  if (auto s = budget.check_deadline(); !s) return std::unexpected(s.error());
  zip_t* z = pkg.zip_.get();
  std::string key(name);
  // Raw matching compares the stored name bytes without guessing an encoding, and letter case
  // counts.
  zip_int64_t idx = zip_name_locate(z, key.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return std::optional<std::string>{};
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    if (zip_error_code_zip(zip_get_error(z)) == ZIP_ER_NOENT) return std::optional<std::string>{};
    return std::unexpected(ParseError::corrupt(archive_message(z)));
  }
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0));
  if (!f) {
    if (zip_error_code_zip(zip_get_error(z)) == ZIP_ER_NOENT) return std::optional<std::string>{};
    return std::unexpected(ParseError::corrupt(archive_message(z)));
  }
  uint64_t s = st.size;
  if (s > limits.max_entry_bytes) return std::unexpected(ParseError::member_too_large(s, limits.max_entry_bytes));
  if (auto d = budget.check_deadline(); !d) return std::unexpected(d.error());
  // An honest declaration over what is left of the document's total is refused
  // before any byte is inflated.
  const uint64_t left = budget.unzipped_bytes >= budget.max_unzipped_bytes
                            ? 0
                            : budget.max_unzipped_bytes - budget.unzipped_bytes;
  if (s > left) {
    // The size reported saturates at the largest value, so the error never shows a wrapped sum.
    const uint64_t at = budget.unzipped_bytes > kU64Max - s ? kU64Max : budget.unzipped_bytes + s;
    return std::unexpected(ParseError::unpacked_too_large(at, budget.max_unzipped_bytes));
  }

  // The declared size is only a claim: reading stops one byte past the member
  // limit or past what is left of the total, whichever comes first, and the
  // budget is charged with the bytes actually inflated.
  const uint64_t entry_cap = limits.max_entry_bytes == kU64Max ? kU64Max : limits.max_entry_bytes + 1;
  // With a member limit of 100 and 30 bytes left, cap is min(101, 31) = 31: reading stops at byte
  // 31, and the check against left then refuses the member.
  const uint64_t cap = std::min(entry_cap, left == kU64Max ? kU64Max : left + 1);
  std::string data;
  // A lying member must not reserve memory it never fills. DEFLATE cannot expand
  // data more than about a thousandfold, so the compressed size bounds what an
  // honest member can hold.
  uint64_t plausible = kMinReserve;
  if (st.valid & ZIP_STAT_COMP_SIZE) {
    // The division guards the multiplication against overflow. A member of 100 compressed bytes
    // that declares 60 MiB reserves 100 * 1032 = 103,200 bytes; one of 50 bytes would give 51,600
    // and gets the 65,536 minimum. This only sizes the reservation, as the string can still grow
    // up to cap.
    plausible = std::max<uint64_t>(kMinReserve, st.comp_size > kU64Max / kMaxDeflateRatio
                                                    ? kU64Max
                                                    : st.comp_size * kMaxDeflateRatio);
  }
  data.reserve(static_cast<size_t>(std::min<uint64_t>({s, cap, plausible})));
  while (data.size() < cap) {
    // The last chunk shrinks to what cap still allows: with a cap of 70,000 and full reads, the
    // chunks are 65,536 and 4,464.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(kReadChunk, cap - data.size()));
    const size_t old = data.size();
    zip_int64_t got = 0;
    // Inflate straight into the string's spare room, without zero-filling it first.
    data.resize_and_overwrite(old + chunk, [&](char* p, size_t) {
      // Writing starts after the old bytes, which must stay untouched. The returned length drops
      // the room not filled, so a short read leaves no gap and a failed one leaves the string as
      // it was.
      got = zip_fread(f.get(), p + old, chunk);
      return old + (got > 0 ? static_cast<size_t>(got) : 0);
    });
    if (got < 0) {
      // Bytes inflated before the failure still count against the document's total.
      budget.unzipped_bytes += data.size();
      return std::unexpected(ParseError::corrupt(zip_error_strerror(zip_file_get_error(f.get()))));
    }
    if (got == 0) break;
  }
  budget.unzipped_bytes += data.size();
  if (data.size() > limits.max_entry_bytes) {
    return std::unexpected(ParseError::member_too_large(data.size(), limits.max_entry_bytes));
  }
  // The total was charged above, so the size reported already includes this member.
  if (data.size() > left) {
    return std::unexpected(ParseError::unpacked_too_large(budget.unzipped_bytes, budget.max_unzipped_bytes));
  }
  auto check = check_utf8(data);
  if (!check.ok) return std::unexpected(ParseError::corrupt(utf8_error_message(check)));
  return std::optional<std::string>{std::move(data)};
}

ParseResult<std::optional<std::string>> read_xml_member(Package& pkg, std::string_view name,
                                                        const ParseLimits& limits, ParseBudget& budget) {
  auto text = read_member(pkg, name, limits, budget);
  // An error and an absent member both pass through unchanged; only existing text is checked.
  if (!text || !*text) return text;
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());
  return text;
}

std::string relationships_part_name(std::string_view part) {
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    // A part at the root, with or without a leading slash, gets no folder in front: "/a.xml" gives
    // "_rels/a.xml.rels".
    std::string_view file = slash == 0 ? part.substr(1) : part;
    return "_rels/" + std::string(file) + ".rels";
  }
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Builds one stack of segments from the source's folder and then the target. From
// "ppt/slides/slide1.xml", "../media/a.png" pushes ppt and slides, pops slides, then adds media
// and a.png, giving "ppt/media/a.png".
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::vector<std::string_view> segments;
  auto walk = [&](std::string_view path) {
    size_t i = 0;
    // The last segment sets i to size + 1, which ends the loop; an empty path yields one empty
    // segment, which is skipped.
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view seg = path.substr(i, slash - i);
      if (seg.empty() || seg == ".") {
      } else if (seg == "..") {
        // A ".." with nothing left to pop is dropped, so "../../b.xml" from a root part gives
        // "b.xml".
        if (!segments.empty()) segments.pop_back();
      } else {
        segments.push_back(seg);
      }
      i = slash + 1;
    }
  };
  // A leading slash means the target starts at the package root, so the source's folder plays no
  // part.
  if (target.starts_with('/')) {
    walk(target.substr(1));
  } else {
    auto slash = source_part.rfind('/');
    if (slash != std::string_view::npos) walk(source_part.substr(0, slash));
    walk(target);
  }
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out.push_back('/');
    out.append(segments[i]);
  }
  return out;
}

ParseResult<Relationships> read_relationships(Package& pkg, std::string_view source_part, const ParseLimits& limits,
                                              ParseBudget& budget) {
  auto text = read_member(pkg, relationships_part_name(source_part), limits, budget);
  if (!text) return std::unexpected(text.error());
  Relationships rels;
  if (!*text) return rels;
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());
  std::set<std::string> seen;
  XmlPass pass(**text, budget);
  while (true) {
    auto ev = pass.next();
    if (!ev) return std::unexpected(ev.error());
    if (ev->kind == XmlEventKind::Eof) break;
    if ((ev->kind != XmlEventKind::Start && ev->kind != XmlEventKind::Empty) ||
        local_name(ev->name) != "Relationship") {
      continue;
    }
    auto id = attribute_value(*ev, "Id");
    if (!id) return std::unexpected(id.error());
    // An element without an Id cannot be looked up, so it is skipped before it is charged.
    if (!*id) continue;
    // Uses its own set because rels leaves out external and targetless entries; a repeat of one of
    // their Ids must fail as well.
    if (!seen.insert(**id).second) return std::unexpected(ParseError::corrupt("关系编号重复"));
    if (auto s = budget.check_deadline(); !s) return std::unexpected(s.error());
    if (budget.max_relations == 0) return std::unexpected(ParseError::budget(0, std::string(kResRelations)));
    // The allowance is shared by all calls on this budget, and external relationships use it up
    // too, since they are filtered out only afterwards.
    --budget.max_relations;
    auto mode = attribute_value(*ev, "TargetMode");
    if (!mode) return std::unexpected(mode.error());
    // External targets lie outside the package and are not part names, so they get no entry and a
    // lookup by their Id finds nothing.
    if (*mode && **mode == "External") continue;
    auto target = attribute_value(*ev, "Target");
    if (!target) return std::unexpected(target.error());
    if (!*target) continue;
    auto type = attribute_value(*ev, "Type");
    if (!type) return std::unexpected(type.error());
    // A missing Type is stored as an empty string, so the target can still be found by Id.
    rels[**id] = Relationship{type->value_or(""), resolve_target(source_part, **target)};
  }
  return rels;
}

ParseResult<ParsedDocument> finish_office_document(Package& pkg, std::vector<std::string> pages,
                                                   const ParseLimits& limits, ParseBudget& budget) {
  auto props = read_core_properties(pkg, limits, budget);
  if (!props) return std::unexpected(props.error());
  // budget.truncated is read only after the core properties have been charged, so it reflects the
  // whole parse.
  return build_parsed_document(std::move(pages), std::move(props->title), std::move(props->author), false,
                               std::nullopt, budget.truncated);
}

ParseResult<CoreProperties> read_core_properties(Package& pkg, const ParseLimits& limits, ParseBudget& budget) {
  CoreProperties props;
  auto text = read_member(pkg, "docProps/core.xml", limits, budget);
  if (!text) return std::unexpected(text.error());
  if (!*text) return props;
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());
  // Names the element being collected; text met in Mode::None is ignored and costs no characters
  // here.
  enum class Mode { None, Title, Author } mode = Mode::None;
  std::string buffer;
  XmlPass pass(**text, budget);
  while (true) {
    auto ev = pass.next();
    if (!ev) return std::unexpected(ev.error());
    switch (ev->kind) {
      case XmlEventKind::Eof:
        return props;
      case XmlEventKind::Start: {
        auto local = local_name(ev->name);
        if (local == "creator") {
          mode = Mode::Author;
          buffer.clear();
        } else if (local == "title") {
          mode = Mode::Title;
          buffer.clear();
        }
        break;
      }
      case XmlEventKind::Text:
      case XmlEventKind::Reference: {
        if (mode == Mode::None) break;
        // A value may come in several pieces, with each reference as its own event, so they are
        // joined in buffer until the end tag.
        auto piece = expand_event(*ev);
        if (!piece) return std::unexpected(piece.error());
        auto cut = budget.push_text(buffer, *piece);
        if (!cut) return std::unexpected(cut.error());
        // Once the character limit cuts the text, the properties already closed are returned and
        // the unfinished one is dropped.
        if (*cut) return props;
        break;
      }
      case XmlEventKind::End: {
        auto local = local_name(ev->name);
        if ((local == "creator" || local == "title") && mode != Mode::None) {
          std::string_view v = trim_white(buffer);
          auto& slot = mode == Mode::Title ? props.title : props.author;
          // A value of white space alone counts as none. A repeated element overwrites the earlier
          // value, even with none.
          slot = v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
          mode = Mode::None;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace qv::parser

// Our PDF library build: the text-extraction calls of fpdf_api.h implemented over
// poppler's C++ interface. Built as a shared library that the PDF reader loads at
// run time from the program folder, so the program runs (and reports a clear
// error) without it.
//
// poppler builds a page's fonts anew every time it displays a page, and for a
// font with an embedded program that means unpacking the program again, once
// to tell its kind and once whole to read its built-in encoding: in documents
// whose pages share their fonts, as typeset documents do, that was most of the
// time spent on a page. This library therefore keeps, for each open document,
// the unpacked font programs and the kinds of its fonts, and hands them back
// while that document's pages are read; see the GfxFont members below.
//
// It goes further for what is built from them: the fonts of a page's resources
// are built once per document and shared by every page that names them (see
// the GfxResources constructor below), and a page whose annotations are all
// plain links is displayed without building its annotations, which carry no
// text there (see Page::getAnnots below). Both leave the text as poppler's own
// display gives it, to the byte.
#include <dlfcn.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

// poppler's own headers, of the same version as the library (Debian's
// libpoppler-private-dev), for the font members this library takes over.
#include <Annot.h>
#include <Gfx.h>
#include <GfxFont.h>
#include <Object.h>
#include <Page.h>
#include <XRef.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <tuple>
#include <vector>

#include "qv-parser/pdfium-layer/fpdf_api.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

// What poppler found out about the fonts of one open document: the unpacked
// embedded font programs by their stream object, and each font object's kind
// with its program's stream. Only what poppler read successfully is kept, so a
// stream that fails keeps failing (and poppler keeps its own reaction to that).
struct FontCache {
  // The cross-reference table, the object's number and generation, and where
  // the table says the object is (its kind of entry and offset): should poppler
  // rebuild a damaged file's table while reading it, an object found elsewhere
  // is read anew.
  using Key = std::tuple<const XRef*, int, int, int, Goffset>;
  struct Kind {
    GfxFontType type;
    Ref program;
  };
  std::map<Key, std::vector<unsigned char>> programs;
  size_t program_bytes = 0;
  std::map<Key, Kind> kinds;
  // The fonts built for the document's resources, by the font's object (or,
  // for a font written inside a font dictionary that is an object of its own,
  // that dictionary and the font's place in it) and its resource name, which
  // the font carries; a font poppler could not build is kept as none.
  std::map<std::tuple<Key, int, std::string>, std::shared_ptr<GfxFont>> built;
};

struct fpdf_document_t__ {
  // Declared first so it is dropped last: fonts kept in the document's own
  // objects (a form's default resources) go before the cache does.
  FontCache fonts;
  std::unique_ptr<poppler::document> doc;
};
struct fpdf_page_t__ {
  std::unique_ptr<poppler::page> page;
  fpdf_document_t__* document;
};
struct fpdf_textpage_t__ {
  std::vector<char32_t> chars;
};

namespace {

thread_local unsigned long t_last_error = FPDF_ERR_SUCCESS;

// The font cache of the document whose page this thread is displaying right
// now; none outside FPDFText_LoadPage. A document is read by one thread at a
// time, so its cache needs no lock.
thread_local FontCache* t_font_cache = nullptr;

// The font object poppler is building on this thread (inside GfxFont::makeFont),
// when it is an object of the document's own.
struct FontBeingMade {
  XRef* xref = nullptr;
  Ref id{};
  const Dict* dict = nullptr;
};
thread_local FontBeingMade t_font_being_made;

// While poppler builds a resource dictionary's fonts inside the GfxResources
// constructor below: the fonts handed over, in the order poppler asked for them.
struct FontsBeingListed {
  bool active = false;
  std::vector<std::pair<std::string, std::shared_ptr<GfxFont>>> fonts;
};
thread_local FontsBeingListed t_fonts_being_listed;

// A font program larger than this is not kept (a full CJK font runs to many
// megabytes and is seldom embedded whole); nor are more bytes than the second
// limit for one document, so a document's cache stays small beside its text.
constexpr size_t kMaxKeptFontProgram = 4u << 20;
constexpr size_t kMaxKeptFontBytesPerDocument = 16u << 20;
// Built fonts kept for one document; past this, further fonts are built for
// each page as poppler would, so a document of many thousands of fonts keeps
// no more than its pages need.
constexpr size_t kMaxKeptFontsPerDocument = 4096;

// Sets this thread's font cache for one page display.
struct FontCacheScope {
  explicit FontCacheScope(FontCache* f) { t_font_cache = f; }
  ~FontCacheScope() { t_font_cache = nullptr; }
  FontCacheScope(const FontCacheScope&) = delete;
  FontCacheScope& operator=(const FontCacheScope&) = delete;
};

// poppler's own definition of a member this library takes over: the next one
// after ours in the dynamic linker's search order.
template <typename Fn>
Fn poppler_own(const char* symbol) {
  auto* found = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, symbol));
  if (!found) {
    // Cannot happen while poppler is linked: the member is its own.
    std::fprintf(stderr, "pdfium: poppler's %s not found\n", symbol);
    std::abort();
  }
  return found;
}

using ReadFontProgram = std::optional<std::vector<unsigned char>> (*)(GfxFont*, XRef*);
using MakeFont = std::unique_ptr<GfxFont> (*)(XRef*, const char*, Ref, Dict*);
using GetFontType = GfxFontType (*)(XRef*, Dict*, Ref*);

using MakeResources = void (*)(GfxResources*, XRef*, Dict*, GfxResources*);
using FetchObject = Object (*)(XRef*, int, int, int, Goffset*);
using GetAnnots = Annots* (*)(Page*, XRef*);

ReadFontProgram poppler_read_font_program() {
  static const auto fn = poppler_own<ReadFontProgram>("_ZN7GfxFont15readEmbFontFileEP4XRef");
  return fn;
}
MakeFont poppler_make_font() {
  static const auto fn = poppler_own<MakeFont>("_ZN7GfxFont8makeFontEP4XRefPKc3RefP4Dict");
  return fn;
}
MakeResources poppler_make_resources() {
  static const auto fn = poppler_own<MakeResources>("_ZN12GfxResourcesC1EP4XRefP4DictPS_");
  return fn;
}
GetAnnots poppler_get_annots() {
  static const auto fn = poppler_own<GetAnnots>("_ZN4Page9getAnnotsEP4XRef");
  return fn;
}
FetchObject poppler_fetch_object() {
  static const auto fn = poppler_own<FetchObject>("_ZN4XRef5fetchEiiiPx");
  return fn;
}
GetFontType poppler_get_font_type() {
  static const auto fn = poppler_own<GetFontType>("_ZN7GfxFont11getFontTypeEP4XRefP4DictP3Ref");
  return fn;
}

// The two private members the resource constructor below fills: a resource
// dictionary's list of fonts and that list's fonts. An explicit instantiation
// may name private members, and this is the only place that does.
template <typename Tag, typename Tag::type Member>
struct MemberOf {
  friend typename Tag::type member(Tag) { return Member; }
};
struct ResourceFonts {
  using type = GfxFontDict* GfxResources::*;
  friend type member(ResourceFonts);
};
struct FontListFonts {
  using type = std::vector<std::shared_ptr<GfxFont>> GfxFontDict::*;
  friend type member(FontListFonts);
};
template struct MemberOf<ResourceFonts, &GfxResources::fonts>;
template struct MemberOf<FontListFonts, &GfxFontDict::fonts>;

// A document's cache of unpacked object streams and the list that holds them,
// whose room is the cache's size.
using ObjectStreams = PopplerCache<Goffset, ObjectStream>;
struct XRefObjectStreams {
  using type = ObjectStreams XRef::*;
  friend type member(XRefObjectStreams);
};
template struct MemberOf<XRefObjectStreams, &XRef::objStrs>;
using ObjectStreamList = std::vector<std::pair<Goffset, std::unique_ptr<ObjectStream>>>;
struct ObjectStreamEntries {
  using type = ObjectStreamList ObjectStreams::*;
  friend type member(ObjectStreamEntries);
};
template struct MemberOf<ObjectStreamEntries, &ObjectStreams::entries>;

// poppler reports every syntax oddity of a damaged file on stderr; the caller
// only needs the outcome.
void quiet(const std::string&, void*) {}

// UTF-16 code units to code points; unpaired surrogates are passed on as they are
// so the caller can skip them.
std::vector<char32_t> to_code_points(const poppler::ustring& s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// A one-page document with a line of text in a built-in font, assembled with
// its cross-reference table so poppler reads it without a repair pass.
std::string warm_up_pdf() {
  const char* objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      nullptr,  // the content stream, below
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  const std::string content = "BT /F1 12 Tf 10 20 Td (warm up) Tj ET";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < std::size(objects); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n";
    if (objects[i]) {
      pdf += objects[i];
    } else {
      pdf += "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
    }
    pdf += "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

FontCache::Key object_key(XRef* xref, Ref object) {
  const XRefEntry* entry = xref->getEntry(object.num, false);
  return {xref, object.num, object.gen, static_cast<int>(entry->type), entry->offset};
}

// Generations of real objects run to 65535; poppler names a font that is not
// an object of its own with a larger one, or a negative one.
bool is_document_object(Ref id) { return id.num >= 0 && id.gen >= 0 && id.gen <= 65535; }

// poppler names a font written inside a font dictionary that is an object of
// its own by its place in that dictionary and the dictionary's number plus
// this; a font in neither gets exactly this generation and a hash.
constexpr int kFontInDictionaryGen = 100000;

// The key of a font poppler builds with the name `id`, when the same font is
// built the same way wherever the document names it.
std::optional<FontCache::Key> built_font_key(XRef* xref, Ref id) {
  if (is_document_object(id)) return object_key(xref, id);
  if (id.gen > kFontInDictionaryGen && id.num >= 0) {
    FontCache::Key k = object_key(xref, Ref{id.gen - kFontInDictionaryGen, 0});
    std::get<2>(k) = -1;  // the dictionary, whatever its generation
    return k;
  }
  return std::nullopt;
}

// A page whose annotations are all links without an appearance of their own:
// poppler draws such a link as a border at most, which carries no text.
bool annotations_are_plain_links(Page* page) {
  Object list = page->getAnnotsObject();
  if (!list.isArray()) return false;
  for (int i = 0; i < list.arrayGetLength(); ++i) {
    Object annotation = list.arrayGet(i);
    if (!annotation.isDict()) return false;
    if (!annotation.dictLookup("Subtype").isName("Link")) return false;
    if (!annotation.dictLookupNF("AP").isNull()) return false;
  }
  return true;
}

// What a page without annotations answers for them: an empty list. poppler's
// list has no constructor of its own to call from here, and an all-zero list
// is an empty one (no document, an empty vector); its size is checked.
static_assert(sizeof(Annots) == sizeof(void*) + sizeof(std::vector<Annot*>));
alignas(Annots) const unsigned char kNoAnnotations[sizeof(Annots)] = {};

// Object streams kept unpacked per document. poppler keeps five; a typeset
// document packs its pages, their resources, fonts and links into many
// streams of a hundred objects or so, and displaying one page reaches into
// more than five of them, so each page unpacked and parsed most of its
// streams again. Sixty-four hold what neighbouring pages share, for a few
// megabytes at most.
constexpr size_t kObjectStreamsKept = 64;

// The same list with room for kObjectStreamsKept, taken while it is still
// empty: only then can it change hands without touching a stream, whose type
// poppler keeps to itself. An empty list of the same layout is what is moved.
void widen_object_stream_cache(XRef* xref) {
  ObjectStreamList& list = xref->*member(XRefObjectStreams{}).*member(ObjectStreamEntries{});
  if (!list.empty() || list.capacity() >= kObjectStreamsKept) return;
  using Room = std::vector<std::pair<Goffset, void*>>;
  static_assert(sizeof(Room) == sizeof(ObjectStreamList) &&
                sizeof(Room::value_type) == sizeof(ObjectStreamList::value_type));
  Room wider;
  wider.reserve(kObjectStreamsKept);
  reinterpret_cast<Room&>(list).swap(wider);
}

// Set while a page of one of our documents is displayed for its text.
thread_local bool t_displaying_text = false;

}  // namespace

// These members take over poppler's own (its calls to them go through the
// dynamic linker, and this library comes first among the ones it searches for
// poppler). While a page of one of our documents is being displayed, what was
// already found out about one object of that document is handed back as it
// was found; otherwise, and for anything else that calls them, poppler's own
// functions run unchanged. An object of one open document does not change, so
// the fonts built are the same as before. Should a poppler build bind these
// calls inside itself, its own functions run and pages are only slower.

// Reads a font's embedded program, once per program stream and document.
std::optional<std::vector<unsigned char>> GfxFont::readEmbFontFile(XRef* xref) {
  const ReadFontProgram read = poppler_read_font_program();
  FontCache* cache = t_font_cache;
  Ref stream{};
  if (!cache || !xref || !getEmbeddedFontID(&stream) || !is_document_object(stream)) return read(this, xref);
  const FontCache::Key key = object_key(xref, stream);
  if (auto it = cache->programs.find(key); it != cache->programs.end()) return it->second;
  auto bytes = read(this, xref);
  if (bytes && bytes->size() <= kMaxKeptFontProgram &&
      cache->program_bytes + bytes->size() <= kMaxKeptFontBytesPerDocument) {
    cache->program_bytes += bytes->size();
    cache->programs.emplace(key, *bytes);
  }
  return bytes;
}

// Builds a font, noting which object it is so its kind can be looked up.
std::unique_ptr<GfxFont> GfxFont::makeFont(XRef* xref, const char* tagA, Ref idA, Dict* fontDict) {
  const MakeFont make = poppler_make_font();
  FontCache* cache = t_font_cache;
  if (!cache || !xref) return make(xref, tagA, idA, fontDict);
  if (t_fonts_being_listed.active) {
    // A resource dictionary's font: handed over in the list (the resource
    // constructor puts it in place), built here at most once per document.
    t_fonts_being_listed.active = false;
    struct Resume {
      ~Resume() { t_fonts_being_listed.active = true; }
    } resume;
    const std::string tag = tagA ? tagA : "";
    const auto key = built_font_key(xref, idA);
    std::shared_ptr<GfxFont> font;
    if (key) {
      const auto where = std::make_tuple(*key, idA.num, tag);
      if (auto it = cache->built.find(where); it != cache->built.end()) {
        font = it->second;
      } else {
        font = GfxFont::makeFont(xref, tagA, idA, fontDict);
        if (font && !font->isOk()) font.reset();
        if (cache->built.size() < kMaxKeptFontsPerDocument) cache->built.emplace(where, font);
      }
    } else {
      font = GfxFont::makeFont(xref, tagA, idA, fontDict);
      if (font && !font->isOk()) font.reset();
    }
    t_fonts_being_listed.fonts.emplace_back(tag, std::move(font));
    return nullptr;
  }
  if (!is_document_object(idA)) return make(xref, tagA, idA, fontDict);
  struct Restore {
    FontBeingMade saved = t_font_being_made;
    ~Restore() { t_font_being_made = saved; }
  } restore;
  t_font_being_made = {xref, idA, fontDict};
  return make(xref, tagA, idA, fontDict);
}

// A resource dictionary, built by poppler as always, except that its fonts are
// taken from the document's built fonts: poppler builds the list, asking for
// each font in the dictionary's order, and gets none from makeFont above, which
// lists the font it would have built instead; the list is then filled in. Only
// while a page of ours is displayed; otherwise poppler's own constructor runs.
extern "C" __attribute__((visibility("default"))) void qv_make_resources(GfxResources* self, XRef* xref,
                                                                          Dict* resources, GfxResources* next)
    __asm__("_ZN12GfxResourcesC1EP4XRefP4DictPS_");
void qv_make_resources(GfxResources* self, XRef* xref, Dict* resources, GfxResources* next) {
  const MakeResources make = poppler_make_resources();
  if (!t_font_cache || t_fonts_being_listed.active) return make(self, xref, resources, next);
  FontsBeingListed listed;
  listed.active = true;
  std::swap(listed, t_fonts_being_listed);
  struct Restore {
    FontsBeingListed& listed;
    ~Restore() { std::swap(listed, t_fonts_being_listed); }
  } restore{listed};
  make(self, xref, resources, next);
  t_fonts_being_listed.active = false;
  auto& given = t_fonts_being_listed.fonts;
  GfxFontDict* list = self->*member(ResourceFonts{});
  if (!list) return;
  auto& fonts = list->*member(FontListFonts{});
  if (given.size() == fonts.size()) {
    for (size_t i = 0; i < fonts.size(); ++i) fonts[i] = std::move(given[i].second);
    return;
  }
  // Some entries were no font dictionaries, and poppler asked for no font
  // there: the fonts go to the places of their names, in order.
  if (!resources) return;
  Object dict = resources->lookup("Font");
  if (!dict.isDict() || static_cast<size_t>(dict.dictGetLength()) != fonts.size()) return;
  size_t next_given = 0;
  for (size_t i = 0; i < fonts.size() && next_given < given.size(); ++i) {
    if (std::string_view(dict.dictGetKey(static_cast<int>(i))) != given[next_given].first) continue;
    fonts[i] = std::move(given[next_given++].second);
  }
}

// A page's annotations, except that a page of ours whose annotations are all
// plain links answers none while it is displayed for its text.
Annots* Page::getAnnots(XRef* xrefA) {
  const GetAnnots get = poppler_get_annots();
  if (t_displaying_text && annotations_are_plain_links(this)) {
    return const_cast<Annots*>(reinterpret_cast<const Annots*>(kNoAnnotations));
  }
  return get(this, xrefA);
}

// An object of the document, as poppler reads it, with the document's cache of
// object streams made room for on its first read.
Object XRef::fetch(int num, int gen, int recursion, Goffset* endPos) {
  const FetchObject fetch = poppler_fetch_object();
  lock();
  widen_object_stream_cache(this);
  unlock();
  return fetch(this, num, gen, recursion, endPos);
}

// A font's kind and its program's stream, which poppler tells by unpacking the
// start of the program: once per font object and document.
GfxFontType GfxFont::getFontType(XRef* xref, Dict* fontDict, Ref* embID) {
  const GetFontType get = poppler_get_font_type();
  FontCache* cache = t_font_cache;
  const FontBeingMade made = t_font_being_made;
  if (!cache || made.dict != fontDict || made.xref != xref) return get(xref, fontDict, embID);
  const FontCache::Key key = object_key(xref, made.id);
  if (auto it = cache->kinds.find(key); it != cache->kinds.end()) {
    *embID = it->second.program;
    return it->second.type;
  }
  const GfxFontType type = get(xref, fontDict, embID);
  cache->kinds.emplace(key, FontCache::Kind{type, *embID});
  return type;
}

// poppler builds its process-wide state (the global parameters, the font
// lookup, character maps) on first use and drops the global parameters again
// whenever the last open document closes. One page is read here, before any
// reader runs, and its document stays open for the life of the process, so
// that state is built once, by one thread, and never torn down under readers:
// after this, documents are read on many threads at once without a lock.
QV_EXPORT void FPDF_InitLibrary(void) {
  poppler::set_debug_error_function(quiet, nullptr);
  static const std::string bytes = warm_up_pdf();
  // Never closed, not even at exit, when a reader may still be running.
  static poppler::document* const kept =
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()));
  if (!kept) return;
  std::unique_ptr<poppler::page> page(kept->create_page(0));
  if (page) (void)page->text(poppler::rectf(), poppler::page::raw_order_layout);
}


QV_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, const char* password) {
  if (!data_buf || size > static_cast<size_t>(INT_MAX)) {
    t_last_error = FPDF_ERR_FILE;
    return nullptr;
  }
  std::string pw = password ? password : "";
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(static_cast<const char*>(data_buf), static_cast<int>(size), pw, pw));
  if (!doc) {
    t_last_error = FPDF_ERR_FORMAT;
    return nullptr;
  }
  if (doc->is_locked()) {
    t_last_error = FPDF_ERR_PASSWORD;
    return nullptr;
  }
  t_last_error = FPDF_ERR_SUCCESS;
  return new fpdf_document_t__{{}, std::move(doc)};
}

QV_EXPORT unsigned long FPDF_GetLastError(void) { return t_last_error; }

QV_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) { return document ? document->doc->pages() : 0; }

QV_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  if (!document || page_index < 0 || page_index >= document->doc->pages()) {
    t_last_error = FPDF_ERR_PAGE;
    return nullptr;
  }
  std::unique_ptr<poppler::page> page(document->doc->create_page(page_index));
  if (!page) {
    t_last_error = FPDF_ERR_PAGE;
    return nullptr;
  }
  return new fpdf_page_t__{std::move(page), document};
}

QV_EXPORT void FPDF_ClosePage(FPDF_PAGE page) { delete page; }

QV_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (!page) return nullptr;
  // Content-stream order, the order the text was written in.
  FontCacheScope fonts(&page->document->fonts);
  t_displaying_text = true;
  struct Done {
    ~Done() { t_displaying_text = false; }
  } done;
  auto text = page->page->text(poppler::rectf(), poppler::page::raw_order_layout);
  auto chars = to_code_points(text);
  // poppler ends a page with a line end and a form feed; they are separators,
  // not text of the page.
  while (!chars.empty() && (chars.back() == U'\f' || chars.back() == U'\n')) chars.pop_back();
  return new fpdf_textpage_t__{std::move(chars)};
}

QV_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text_page) { delete text_page; }

QV_EXPORT int FPDFText_CountChars(FPDF_TEXTPAGE text_page) {
  if (!text_page) return -1;
  return text_page->chars.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(text_page->chars.size());
}

QV_EXPORT unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index) {
  if (!text_page || index < 0 || static_cast<size_t>(index) >= text_page->chars.size()) return 0;
  return text_page->chars[static_cast<size_t>(index)];
}

QV_EXPORT unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, const char* tag, void* buffer,
                                         unsigned long buflen) {
  if (!document || !tag) return 0;
  poppler::ustring value = document->doc->info_key(tag);
  std::vector<unsigned char> bytes;
  bytes.reserve(value.size() * 2 + 2);
  for (unsigned short u : value) {
    bytes.push_back(static_cast<unsigned char>(u & 0xFF));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  if (buffer && buflen >= bytes.size()) std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<unsigned long>(bytes.size());
}

QV_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) { delete document; }

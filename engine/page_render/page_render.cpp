// The page renderer of the AI engine's OCR: one long-lived process that opens
// PDF files with poppler and renders their pages as grey pictures, so that a
// page costs its rendering alone. Starting poppler's command-line tools for
// every page costs more processor time than the rendering itself (loading and
// linking the libraries, faulting in their pages), twice for a file's first
// page (its page sizes, then the page).
//
// Requests, one line each on standard input, the file's path in hexadecimal
// (a path may hold any byte but NUL):
//   <id> sizes <up_to> <path>          the page count and the first pages' sizes
//   <id> render <page> <side> <path>   one page, its longest side <side> pixels
// Each is answered on standard output by one JSON line
//   {"id":N,"ok":true,"bytes":N[,"sizes":{"pages":N,"sizes":[[w,h],...]}]}
// or {"id":N,"ok":false,"bytes":0,"error":"..."}, the error one of this file's
// fixed texts, followed by `bytes` bytes: the page as a binary PGM picture.
// The end of standard input ends the process. Single-threaded: one request at
// a time, in order.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// A rendering larger than this many pixels on its longest side is refused
// (64 MiB of grey at most): the engine asks for under two thousand.
constexpr int kMaxSide = 8192;

void silence(const std::string&, void*) {}

bool from_hex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = hex[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    if (v == 0) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

void answer(long id, const std::string& extra, const std::string& body) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"bytes\":" + std::to_string(body.size()) + extra + "}\n";
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

void refuse(long id, const char* error) {
  std::printf("{\"id\":%ld,\"ok\":false,\"bytes\":0,\"error\":\"%s\"}\n", id, error);
  std::fflush(stdout);
}

// The document kept open between requests: a file's pages are asked for one
// after another. A reading of a file starts by asking its sizes, which opens
// it again (the file may have changed since).
struct OpenFile {
  std::string path;
  std::unique_ptr<poppler::document> doc;
};

poppler::document* open(OpenFile& open_file, const std::string& path, bool fresh) {
  if (!fresh && open_file.doc && open_file.path == path) return open_file.doc.get();
  open_file.doc.reset(poppler::document::load_from_file(path));
  open_file.path = path;
  if (open_file.doc && open_file.doc->is_locked()) open_file.doc.reset();
  return open_file.doc.get();
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

void sizes(long id, OpenFile& file, const std::string& path, int up_to) {
  poppler::document* doc = open(file, path, true);
  if (!doc) return refuse(id, "the document cannot be opened");
  const int pages = doc->pages();
  std::string list;
  for (int i = 0; i < pages && i < up_to; ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    if (!p) break;
    const poppler::rectf r = p->page_rect(poppler::crop_box);
    list += std::string(i ? "," : "") + "[" + number(r.width()) + "," + number(r.height()) + "]";
  }
  answer(id, ",\"sizes\":{\"pages\":" + std::to_string(pages) + ",\"sizes\":[" + list + "]}", "");
}

void render(long id, OpenFile& file, const std::string& path, int page, int side) {
  poppler::document* doc = open(file, path, false);
  if (!doc) return refuse(id, "the document cannot be opened");
  if (page < 1 || page > doc->pages()) return refuse(id, "no such page");
  std::unique_ptr<poppler::page> p(doc->create_page(page - 1));
  if (!p) return refuse(id, "the page cannot be read");
  const poppler::rectf r = p->page_rect(poppler::crop_box);
  const double longest = std::max(r.width(), r.height());
  if (!(longest > 0) || side < 1 || side > kMaxSide) return refuse(id, "the page has no size");
  // The size poppler's pdftoppm gives the page for the same longest side, so
  // both ways of rendering count the same pixels against the file's budget.
  // The longest side is `side` exactly, the other rounded up (a hair of
  // rounding error in the division is not taken for a pixel).
  const double dpi = (72.0 * side) / longest;
  const bool turned = p->orientation() == poppler::page::landscape || p->orientation() == poppler::page::seascape;
  const double wide = turned ? r.height() : r.width();
  const double high = turned ? r.width() : r.height();
  const auto scaled = [&](double pts) {
    return pts >= longest ? side : static_cast<int>(std::ceil(pts * side / longest - 1e-6));
  };
  const int out_w = scaled(wide);
  const int out_h = scaled(high);
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  const poppler::image img = renderer.render_page(p.get(), dpi, dpi, 0, 0, out_w, out_h);
  if (!img.is_valid() || img.format() != poppler::image::format_gray8) return refuse(id, "the page cannot be rendered");
  const int w = img.width();
  const int h = img.height();
  const int stride = img.bytes_per_row();
  std::string body = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  const size_t head = body.size();
  body.resize(head + static_cast<size_t>(w) * h);
  const char* data = img.const_data();
  for (int y = 0; y < h; ++y) std::memcpy(&body[head + static_cast<size_t>(y) * w], data + static_cast<size_t>(y) * stride, w);
  answer(id, "", body);
}

}  // namespace

int main() {
  poppler::set_debug_error_function(silence, nullptr);
  OpenFile file;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    long id = 0;
    std::string op, hex, path;
    int a = 0, b = 0;
    if (!(in >> id >> op)) continue;
    if (op == "sizes" && in >> a >> hex && from_hex(hex, path)) {
      sizes(id, file, path, a);
    } else if (op == "render" && in >> a >> b >> hex && from_hex(hex, path)) {
      render(id, file, path, a, b);
    } else {
      refuse(id, "unknown request");
    }
  }
  return 0;
}

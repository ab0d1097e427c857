// One hostile mail body through what a check does with it: the parse (MIME and
// the HTML body's text), the local summary and the score. Bodies made of markup
// a stranger can send: repeated empty style elements (3.1 MB, goal under 2 s),
// a 25 MB body of text and tags that stops at the body's bound, 25 MB of
// unclosed comments and tags. Prints seconds per body.
//
//   bench_mail_parse
#include <chrono>
#include <cstdio>
#include <string>

#include "qv-mail/parse.h"
#include "qv-mail/score.h"
#include "qv-mail/summary.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

void run(const char* label, const std::string& body) {
  const std::string raw = "From: a@example.test\r\nSubject: s\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + body;
  const auto t0 = Clock::now();
  auto m = qv::mail::parse_mail(raw, "me@example.test", 0);
  if (!m) {
    std::printf("%-34s not a message\n", label);
    return;
  }
  const qv::mail::Date today{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{5}};
  const auto summary = qv::mail::summarize_mail(*m, today);
  const auto score = qv::mail::score_mail(*m, summary, {}, today, false);
  const std::string line = qv::mail::compose_summary_text(*m, summary);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-34s %6.1f MB  %7.3f s  body %zu bytes%s  (%d)\n", label, body.size() / 1e6, s, m->body.size(),
              m->body_cut ? " cut" : "", static_cast<int>(score.level) + static_cast<int>(line.size() % 2));
}

}  // namespace

int main() {
  run("repeated <style></style>", repeated("<style></style>", 3'100'000));
  run("text and tags (25 MB)", "<p>" + repeated("读 <b>word</b> &amp; 2026-03-09 ¥12.50 ", 25'000'000));
  run("unclosed comments and tags (25 MB)", repeated("<!-- <a title=\"x <style>", 25'000'000));
  run("repeated <script> (25 MB)", repeated("<script>", 25'000'000));
  return 0;
}

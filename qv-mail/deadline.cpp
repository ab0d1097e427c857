// Deadline dates: Chinese, ISO and English-month dates, the words for today,
// tomorrow and the day after, and weekdays, each kept only when a deadline word
// stands within a few characters of it.
#include <array>

#include "qv-mail/summary.h"
#include "qv-mail/text.h"

#include <unicode/uchar.h>

namespace qv::mail {

namespace {

using namespace std::chrono;

// Characters looked at before and after a date for a deadline word.
constexpr std::size_t kCueBefore = 14;
constexpr std::size_t kCueAfter = 10;
// A date without a year that lies this many days or more in the past is taken
// to mean next year's.
constexpr int kPastDaysForNextYear = 181;

const std::array<std::u32string_view, 17> kCueWords = {
    U"前", U"截止", U"截至", U"到期", U"期限", U"最晚", U"最后", U"以前", U"之前", U"还款日", U"缴费日",
    U"due", U"by ", U"before", U"deadline", U"expire", U"no later than"};

struct MonthName {
  std::u32string_view name;
  unsigned month;
};
const std::array<MonthName, 24> kMonthNames = {{
    {U"january", 1}, {U"february", 2}, {U"march", 3},     {U"april", 4},    {U"june", 6},     {U"july", 7},
    {U"august", 8},  {U"september", 9}, {U"october", 10}, {U"november", 11}, {U"december", 12}, {U"jan", 1},
    {U"feb", 2},     {U"mar", 3},       {U"apr", 4},      {U"may", 5},      {U"jun", 6},      {U"jul", 7},
    {U"aug", 8},     {U"sep", 9},       {U"sept", 9},     {U"oct", 10},     {U"nov", 11},     {U"dec", 12},
}};

struct RelativeWord {
  std::u32string_view word;
  int offset;
};
const std::array<RelativeWord, 5> kRelativeWords = {
    {{U"今天", 0}, {U"今日", 0}, {U"明天", 1}, {U"明日", 1}, {U"后天", 2}}};

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// `lc` holds the text lower-cased one character for one. The cue words are
// looked for in it, except in a window holding one of the two letters whose
// lower case depends on more than the letter itself (dotted capital I becomes
// two characters, capital sigma depends on its neighbours): that window is
// lower-cased as a whole.
bool has_cue(const std::u32string& c, const std::u32string& lc, std::size_t start, std::size_t end) {
  const std::size_t from = start >= kCueBefore ? start - kCueBefore : 0;
  const std::size_t to = std::min(end + kCueAfter, c.size());
  if (from >= to) return false;
  const std::u32string_view raw = std::u32string_view(c).substr(from, to - from);
  std::u32string whole;
  std::u32string_view window = std::u32string_view(lc).substr(from, to - from);
  if (raw.find(U'\u0130') != std::u32string_view::npos || raw.find(U'\u03A3') != std::u32string_view::npos) {
    whole = lower(raw);
    window = whole;
  }
  for (std::u32string_view w : kCueWords) {
    if (window.find(w) != std::u32string_view::npos) return true;
  }
  return false;
}

struct Digits {
  int value;
  std::size_t pos;  // end for reading after, start for reading before
};

std::optional<Digits> digits_after(const std::u32string& c, std::size_t p, int max) {
  while (p < c.size() && c[p] == U' ') ++p;
  int v = 0;
  int k = 0;
  while (p < c.size() && k < max && is_digit(c[p])) {
    v = v * 10 + static_cast<int>(c[p] - U'0');
    ++p;
    ++k;
  }
  if (k == 0) return std::nullopt;
  return Digits{v, p};
}

std::optional<Digits> digits_before(const std::u32string& c, std::size_t p, int max) {
  std::size_t s = p;
  int k = 0;
  while (s > 0 && k < max && is_digit(c[s - 1])) {
    --s;
    ++k;
  }
  if (k == 0) return std::nullopt;
  int v = 0;
  for (std::size_t i = s; i < p; ++i) v = v * 10 + static_cast<int>(c[i] - U'0');
  return Digits{v, s};
}

std::optional<Date> exact_date(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const Date date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<Date> date_without_year(int m, int d, Date today) {
  auto date = exact_date(static_cast<int>(today.year()), m, d);
  if (!date) return std::nullopt;
  if ((sys_days(today) - sys_days(*date)).count() >= kPastDaysForNextYear) {
    return exact_date(static_cast<int>(today.year()) + 1, m, d);
  }
  return date;
}

void add(std::vector<Date>& out, Date d) {
  for (const Date& e : out) {
    if (e == d) return;
  }
  out.push_back(d);
}

}  // namespace

std::vector<Date> find_deadlines(std::string_view text, Date today) { return find_deadlines(to_chars(text), today); }

std::vector<Date> find_deadlines(const std::u32string& c, Date today) {
  // Lower case read at the same positions: one character for one.
  std::u32string lc = c;
  for (char32_t& ch : lc) ch = lower_char(ch);
  const std::size_t n = c.size();
  std::vector<Date> out;

  // Pass 1: written dates.
  std::size_t i = 0;
  while (i < n) {
    if (c[i] == U'月') {
      std::size_t q = i;
      while (q > 0 && c[q - 1] == U' ') --q;
      auto mon = digits_before(c, q, 2);
      auto dd = digits_after(c, i + 1, 2);
      if (mon && dd) {
        std::size_t k = dd->pos;
        while (k < n && c[k] == U' ') ++k;
        if (k < n && (c[k] == U'日' || c[k] == U'号')) {
          const std::size_t j = k + 1;
          const std::size_t m = mon->pos;
          std::optional<Date> date;
          std::optional<Digits> yr;
          if (m > 0 && c[m - 1] == U'年') yr = digits_before(c, m - 1, 4);
          date = yr ? exact_date(yr->value, mon->value, dd->value) : date_without_year(mon->value, dd->value, today);
          if (date && has_cue(c, lc, m, j)) add(out, *date);
          i = j;
          continue;
        }
      }
    }
    if (is_digit(c[i]) && (i == 0 || !is_digit(c[i - 1]))) {
      auto yr = digits_after(c, i, 4);
      if (yr && yr->value >= 2000 && yr->pos < n && (c[yr->pos] == U'-' || c[yr->pos] == U'/')) {
        const char32_t sep = c[yr->pos];
        auto mon = digits_after(c, yr->pos + 1, 2);
        if (mon && mon->pos < n && c[mon->pos] == sep) {
          auto dd = digits_after(c, mon->pos + 1, 2);
          if (dd) {
            auto date = exact_date(yr->value, mon->value, dd->value);
            if (date && has_cue(c, lc, i, dd->pos)) add(out, *date);
            i = dd->pos;
            continue;
          }
        }
      }
    }
    if (is_ascii_letter(c[i]) && (i == 0 || !is_ascii_letter(lc[i - 1]))) {
      std::size_t w = i;
      while (w < n && is_ascii_letter(lc[w])) ++w;
      const std::u32string_view word = std::u32string_view(lc).substr(i, w - i);
      unsigned month_no = 0;
      for (const MonthName& mn : kMonthNames) {
        if (mn.name == word) month_no = mn.month;
      }
      if (month_no == 0) {
        ++i;
        continue;
      }
      const std::size_t p = (w < n && c[w] == U'.') ? w + 1 : w;
      if (auto dd = digits_after(c, p, 2)) {
        auto date = date_without_year(static_cast<int>(month_no), dd->value, today);
        if (date && has_cue(c, lc, i, dd->pos)) add(out, *date);
        i = dd->pos;
        continue;
      }
      std::size_t q = i;
      while (q > 0 && c[q - 1] == U' ') --q;
      if (auto dd = digits_before(c, q, 2)) {
        auto date = date_without_year(static_cast<int>(month_no), dd->value, today);
        if (date && has_cue(c, lc, dd->pos, w)) add(out, *date);
      }
      i = w;
      continue;
    }
    ++i;
  }

  // Pass 2: today, tomorrow, the day after.
  for (const RelativeWord& rw : kRelativeWords) {
    std::size_t at = 0;
    while ((at = c.find(rw.word, at)) != std::u32string::npos) {
      if (has_cue(c, lc, at, at + 2)) add(out, Date{sys_days(today) + days{rw.offset}});
      at += 1;
    }
  }

  // Pass 3: weekdays after 周 or 星期.
  const sys_days monday = sys_days(today) - (weekday(sys_days(today)) - Monday);
  i = 0;
  while (i < n) {
    std::size_t k = 0;
    if (c[i] == U'周') {
      k = 1;
    } else if (c[i] == U'星' && i + 1 < n && c[i + 1] == U'期') {
      k = 2;
    } else {
      ++i;
      continue;
    }
    if (i + k >= n) break;
    const char32_t wc = c[i + k];
    static constexpr std::u32string_view kWeekdays = U"一二三四五六日";
    int index = -1;
    if (wc == U'天') {
      index = 6;
    } else if (const std::size_t f = kWeekdays.find(wc); f != std::u32string_view::npos) {
      index = static_cast<int>(f);
    }
    if (index < 0) {
      ++i;
      continue;
    }
    std::size_t s = i;
    int extra = 0;
    bool none = false;
    if (i > 0) {
      const char32_t before = c[i - 1];
      if (before == U'上' || before == U'每') {
        none = true;
      } else if (before == U'下') {
        extra = 7;
        s = i - 1;
      } else if (before == U'本' || before == U'这') {
        s = i - 1;
      }
    }
    if (!none && has_cue(c, lc, s, i + k + 1)) add(out, Date{monday + days{index + extra}});
    i = i + k + 1;
  }
  return out;
}

}  // namespace qv::mail

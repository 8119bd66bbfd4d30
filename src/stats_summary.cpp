// Usage statistics over history.jsonl, for the command get_stats.
//
// The whole file is read on every call, on the event-loop thread, so the
// reader is a single streaming pass: blocks are read into one buffer, each
// line is checked and scanned in place by a small JSON scanner that keeps
// only the three fields it sums (no document is built, and string values
// other than `ts` are validated without being copied).
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "stats.h"
#include "unicode.h"

namespace quill::stats {

namespace {

// ---- RFC 3339 -----------------------------------------------------------------

bool two_digits(std::string_view s, size_t pos, int& out) {
  if (pos + 2 > s.size()) return false;
  char a = s[pos], b = s[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- JSON scanning --------------------------------------------------------------

constexpr int kMaxDepth = 128;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }

  // A string at the current position. Its text is `view` when it holds no
  // escape, else it is decoded into `scratch` (when `decode` is set) and
  // `view` points there.
  bool string(std::string_view& view, std::string& scratch, bool decode) {
    ws();
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool escaped = false;
    for (;;) {
      // Eight plain bytes at a time: none is a quote, a backslash, a control
      // character or part of a multi-byte sequence.
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        uint64_t quote = w ^ (ones * '"'), bslash = w ^ (ones * '\\');
        uint64_t special = ((quote - ones) & ~quote) | ((bslash - ones) & ~bslash) | (w - ones * 0x20) | w;
        if ((special & highs) != 0) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape(nullptr)) return false;
        continue;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      ++p_;
    }
    const char* stop = p_++;
    if (!escaped || !decode) {
      view = std::string_view(start, static_cast<size_t>(stop - start));
      return true;
    }
    scratch.clear();
    const char* save = p_;
    p_ = start;
    while (p_ < stop) {
      if (*p_ == '\\') {
        escape(&scratch);
      } else {
        scratch += *p_++;
      }
    }
    p_ = save;
    view = scratch;
    return true;
  }

  // An unsigned integer that a 64-bit field takes: digits only (no sign,
  // fraction or exponent), within range.
  bool unsigned_integer(uint64_t& out) {
    ws();
    const char* start = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    uint64_t v = 0;
    bool overflow = false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      v = v * 10 + d;
      ++p_;
    }
    if (*start == '0' && p_ - start > 1) return false;  // no leading zeros in JSON
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (overflow) return false;
    out = v;
    return true;
  }

  // Any JSON value, checked and skipped.
  bool value(int depth = 0) {
    if (depth > kMaxDepth) return false;
    std::string_view v;
    switch (peek()) {
      case '"': return string(v, scratch_, false);
      case '{': {
        ++p_;
        if (eat('}')) return true;
        do {
          if (!string(v, scratch_, false) || !eat(':') || !value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool digits() {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
      out = out * 16 + d;
    }
    return true;
  }

  // One escape at p_ (the backslash); appends its text to `out` when given.
  // A lone surrogate is refused.
  bool escape(std::string* out) {
    ++p_;
    if (p_ == end_) return false;
    char c = *p_++;
    char plain;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) unicode::append_utf8(*out, cp);
        return true;
      }
      default: return false;
    }
    if (out) *out += plain;
    return true;
  }

  // One well-formed multi-byte UTF-8 sequence at p_ (shortest form, no
  // surrogates, at most U+10FFFF).
  bool utf8_sequence() {
    auto b = [&](ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](ptrdiff_t i) { return (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    ptrdiff_t left = end_ - p_;
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(1)) return false;
      p_ += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(1) || !cont(2)) return false;
      if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return false;
      p_ += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
      if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return false;
      p_ += 4;
    } else {
      return false;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

// What a usable line contributes.
struct Counted {
  int64_t ts_ms = 0;
  uint64_t chars = 0;
  uint64_t dur_ms = 0;
};

// A usable record line: one JSON object with `ts` (an RFC 3339 time), `raw`
// and `polished` (strings) and `chars` (unsigned); `dur_ms` (unsigned) and
// `engine` (string) may be missing; other keys are ignored; no key twice.
std::optional<Counted> count_line(std::string_view line, std::string& key_buf, std::string& ts_buf,
                                  std::vector<std::string>& other_keys) {
  constexpr unsigned kTs = 1, kRaw = 2, kPolished = 4, kChars = 8, kDur = 16, kEngine = 32;
  Scanner s(line);
  if (!s.eat('{')) return std::nullopt;
  Counted out;
  unsigned seen = 0;
  other_keys.clear();
  if (!s.eat('}')) {
    do {
      std::string_view key, text;
      if (!s.string(key, key_buf, true) || !s.eat(':')) return std::nullopt;
      unsigned bit = key == "ts"         ? kTs
                     : key == "raw"      ? kRaw
                     : key == "polished" ? kPolished
                     : key == "chars"    ? kChars
                     : key == "dur_ms"   ? kDur
                     : key == "engine"   ? kEngine
                                         : 0u;
      if (bit == 0) {
        for (const auto& k : other_keys)
          if (k == key) return std::nullopt;
        other_keys.emplace_back(key);
        if (!s.value()) return std::nullopt;
        continue;
      }
      if (seen & bit) return std::nullopt;
      seen |= bit;
      bool ok = true;
      switch (bit) {
        case kTs: {
          ok = s.string(text, ts_buf, true);
          if (ok) {
            auto ms = rfc3339_millis(text);
            ok = ms.has_value();
            if (ok) out.ts_ms = *ms;
          }
          break;
        }
        case kRaw:
        case kPolished:
        case kEngine: ok = s.string(text, key_buf, false); break;
        case kChars: ok = s.unsigned_integer(out.chars); break;
        case kDur: ok = s.unsigned_integer(out.dur_ms); break;
      }
      if (!ok) return std::nullopt;
    } while (s.eat(','));
    if (!s.eat('}')) return std::nullopt;
  }
  if (!s.at_end()) return std::nullopt;
  if ((seen & (kTs | kRaw | kPolished | kChars)) != (kTs | kRaw | kPolished | kChars)) return std::nullopt;
  return out;
}

struct LocalDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const LocalDate&) const = default;
};

std::optional<LocalDate> local_date(int64_t secs) {
  auto local = platform::local_time(secs);
  if (!local) return std::nullopt;
  return LocalDate{local->year, local->month, local->day};
}

// Decides "today" in local time. Only instants within a little more than a
// day of today's local midnight can fall on today (no zone's offset change
// is that large), so the time-zone rules are consulted for those alone.
class TodayTest {
 public:
  explicit TodayTest(std::chrono::system_clock::time_point now) {
    const int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto local = platform::local_time(t);
    if (local) today_ = LocalDate{local->year, local->month, local->day};
    const int64_t since_midnight = local ? local->hour * 3600 + local->minute * 60 + local->second : 0;
    lo_ = t - since_midnight - kMargin;
    hi_ = t - since_midnight + 86400 + kMargin;
  }
  bool operator()(int64_t ts_ms) const {
    int64_t secs = floor_div(ts_ms, 1000);
    if (secs < lo_ || secs >= hi_) return false;
    return today_ && local_date(secs) == today_;
  }

 private:
  static constexpr int64_t kMargin = 2 * 86400;
  std::optional<LocalDate> today_;  // nothing when the clock's date cannot be had
  int64_t lo_ = 0, hi_ = 0;
};

}  // namespace

std::optional<int64_t> rfc3339_millis(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int c1, c2, mo, d, h, mi, sec;
  if (s.size() < 20 || !two_digits(s, 0, c1) || !two_digits(s, 2, c2) || s[4] != '-' || !two_digits(s, 5, mo) ||
      s[7] != '-' || !two_digits(s, 8, d) || (s[10] != 'T' && s[10] != 't') || !two_digits(s, 11, h) ||
      s[13] != ':' || !two_digits(s, 14, mi) || s[16] != ':' || !two_digits(s, 17, sec))
    return std::nullopt;
  int64_t year = c1 * 100 + c2;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(year, mo) || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  size_t i = 19;
  int64_t frac_ms = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 3) frac_ms = frac_ms * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (size_t n = i - start; n < 3; ++n) frac_ms *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    if (i + 1 != s.size()) return std::nullopt;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (i + 6 != s.size() || !two_digits(s, i + 1, oh) || s[i + 3] != ':' || !two_digits(s, i + 4, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  int64_t secs = days_from_civil(year, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return secs * 1000 + frac_ms;
}

nlohmann::ordered_json to_json(const StatsSummary& s) {
  nlohmann::ordered_json j;
  j["today_chars"] = s.today_chars;
  j["today_count"] = s.today_count;
  j["cpm"] = s.cpm;
  j["total_chars"] = s.total_chars;
  j["total_count"] = s.total_count;
  j["first_record_ts"] = s.first_record_ts;
  return j;
}

StatsSummary summarize_history(const std::optional<std::filesystem::path>& path,
                               std::chrono::system_clock::time_point now) {
  StatsSummary out;
  uint64_t total_dur = 0;
  if (path) {
    const TodayTest is_today(now);
    std::string key_buf, ts_buf;
    std::vector<std::string> other_keys;
    // Streamed line by line: the history has no size limit. A failed read
    // keeps the totals so far.
    (void)platform::for_each_line(*path, [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto c = count_line(line, key_buf, ts_buf, other_keys);
      if (!c) return;
      out.total_chars += c->chars;
      out.total_count += 1;
      total_dur += c->dur_ms;
      if (out.first_record_ts == 0 || c->ts_ms < out.first_record_ts) out.first_record_ts = c->ts_ms;
      if (is_today(c->ts_ms)) {
        out.today_chars += c->chars;
        out.today_count += 1;
      }
    });
  }
  if (total_dur != 0) {
    using u128 = unsigned __int128;
    u128 q = (static_cast<u128>(out.total_chars) * 60000 + total_dur / 2) / total_dur;
    out.cpm = static_cast<uint32_t>(q);
  }
  return out;
}

StatsSummary get_stats() { return summarize_history(stats_history_path(), std::chrono::system_clock::now()); }

}  // namespace quill::stats

namespace quill {

void add_stats_commands(CommandTable& t) {
  t.add("get_stats", [](CommandRequest& req) { req.reply->ok_ordered(stats::to_json(stats::get_stats())); });
}

}  // namespace quill

#include "logging.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "unicode.h"

namespace quill::log {
namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "a" matches "a" and "a::b", not "ab".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "  OFF"};

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare level applies to every target; a bare target enables it fully.
      if (auto lvl = parse_level(piece)) {
        out.push_back({"", *lvl});
      } else if (valid_target(piece)) {
        out.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim(piece.substr(0, eq));
    auto lvl = parse_level(trim(piece.substr(eq + 1)));
    if (!lvl || !valid_target(target)) return std::nullopt;
    out.push_back({std::string(target), *lvl});
  }
  return out;
}

std::vector<Directive> filter_from_env(const char* value) {
  static const std::vector<Directive> fallback{{"quill_talk", Level::Info}};
  if (value == nullptr) return fallback;
  std::string_view v(value);
  // Must be valid UTF-8 to count as set.
  size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > v.size()) return fallback;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(v[i + k]) >> 6) != 2) return fallback;
    i += n;
  }
  auto parsed = parse_filter(v);
  return parsed ? *parsed : fallback;
}

bool filter_allows(const std::vector<Directive>& filter, Level level, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : filter) {
    if (!target_matches(d.target, target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level != Level::Off && level >= best->level;
}

namespace {

// "2025-03-01T08:15:30." for one second of UTC: computed once per second on
// each thread.
struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second;
};

// The UTC calendar date and time of a second since the Unix epoch; nothing
// for a year <chrono>'s calendar cannot hold.
std::optional<CivilTime> utc_civil(int64_t secs) {
  using namespace std::chrono;
  constexpr int64_t kDay = 86400;
  int64_t days = secs / kDay;
  int64_t rest = secs % kDay;
  if (rest < 0) {
    rest += kDay;
    days -= 1;
  }
  // year_month_day holds years -32767..32767: about ±11.9 million days.
  if (days < -11000000 || days > 11000000) return std::nullopt;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                   static_cast<unsigned>(rest % 60)};
}

struct SecondText {
  int64_t secs = INT64_MIN;
  bool valid = false;
  char text[20] = {};
};

constexpr size_t kStampSize = 27;  // "2025-03-01T08:15:30.123456Z"

// Writes the 27-character stamp of `when` into `out`; false when the time
// cannot be shown in that form (the caller then uses utc_timestamp).
bool write_stamp(char* out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  thread_local SecondText cache;
  if (cache.secs != secs) {
    cache.secs = secs;
    cache.valid = false;
    if (auto utc = utc_civil(secs)) {
      char buf[64];
      auto r = fmt::format_to_n(buf, sizeof buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", utc->year, utc->month,
                                utc->day, utc->hour, utc->minute, utc->second);
      if (r.size == sizeof cache.text) {
        std::memcpy(cache.text, buf, sizeof cache.text);
        cache.valid = true;
      }
    }
  }
  if (!cache.valid) return false;
  std::memcpy(out, cache.text, sizeof cache.text);
  for (size_t i = kStampSize - 2; i >= sizeof cache.text; --i) {
    out[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out[kStampSize - 1] = 'Z';
  return true;
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  char stamp[kStampSize];
  if (write_stamp(stamp, when)) return std::string(stamp, kStampSize);
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  auto utc = utc_civil(secs);
  if (!utc) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc->year, utc->month, utc->day, utc->hour,
                     utc->minute, utc->second, frac);
}

static bool is_plain(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

static void append_escaped(std::string& out, std::string_view text) {
  // Fast path: nothing to escape (no control byte, no byte of a multi-byte
  // sequence that needs a closer look).
  if (is_plain(text)) {
    out += text;
    return;
  }
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t cp = unicode::next_scalar(text, i);
    bool invalid = cp == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD";
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));  // C1 controls (NEL, CSI, ...)
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::string_view name = kLevelNames[static_cast<int>(level)];
  char stamp[kStampSize];
  if (write_stamp(stamp, when) && is_plain(target) && is_plain(message)) {
    // The common line: its length is known, so it is written in place in one allocation.
    std::string line(kStampSize + 1 + name.size() + 1 + target.size() + 2 + message.size() + 1, '\0');
    char* p = line.data();
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    put(std::string_view(stamp, kStampSize));
    *p++ = ' ';
    put(name);
    *p++ = ' ';
    put(target);
    put(": ");
    put(message);
    *p = '\n';
    return line;
  }
  std::string line = utc_timestamp(when);
  line.reserve(line.size() + 8 + target.size() + message.size() + 3);
  line += ' ';
  line += name;
  line += ' ';
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  line += '\n';
  return line;
}

// The queue is a lock-free stack of lines: a call site pushes with one
// compare-and-swap and never takes a lock or makes a system call unless the
// writer sleeps; the writer takes the whole stack at once and writes it
// oldest first. The number of queued lines is bounded by a counter.
struct Logger::Impl {
  struct Node {
    Node* next = nullptr;
    std::string line;
  };

  Sink sink;
  size_t capacity;
  Level least = Level::Off;          // no record below this level passes any directive
  std::atomic<Node*> head{nullptr};  // newest first
  std::atomic<size_t> queued{0};     // lines in the stack
  std::atomic<size_t> unwritten{0};  // lines queued or taken but not yet written
  std::atomic<bool> sleeping{false}; // the writer waits for a line
  std::atomic<bool> stop{false};
  std::mutex sleep_mu;               // the writer sleeps on this while `sleeping`
  std::condition_variable sleep_cv;
  std::mutex idle_mu;                // drain_* wait for the writer on this
  std::condition_variable idle_cv;
  std::thread writer;

  bool push(std::string&& line) {
    if (queued.load(std::memory_order_relaxed) >= capacity) return false;
    if (queued.fetch_add(1, std::memory_order_relaxed) >= capacity) {
      queued.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    unwritten.fetch_add(1, std::memory_order_relaxed);
    auto* n = new Node{nullptr, std::move(line)};
    Node* top = head.load(std::memory_order_relaxed);
    do {
      n->next = top;
    } while (!head.compare_exchange_weak(top, n, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Paired with the writer's store of `sleeping` before its last look at the stack.
    if (sleeping.load(std::memory_order_seq_cst)) wake();
    return true;
  }

  // Ends the writer's sleep. The flag changes under `sleep_mu`, so the writer
  // either sees it before it waits or is woken by the notification.
  // (std::atomic::wait was used before: without a futex, as on Windows, the
  // C++ runtime's waiting can miss a notification and the writer slept with
  // lines queued.)
  void wake() {
    {
      std::lock_guard lk(sleep_mu);
      sleeping.store(false, std::memory_order_seq_cst);
    }
    sleep_cv.notify_one();
  }

  void run() {
    for (;;) {
      Node* taken = head.exchange(nullptr, std::memory_order_acquire);
      if (!taken) {
        if (stop.load()) return;
        std::unique_lock lk(sleep_mu);
        sleeping.store(true, std::memory_order_seq_cst);
        if (head.load(std::memory_order_seq_cst) != nullptr || stop.load()) {
          sleeping.store(false);
          continue;
        }
        sleep_cv.wait(lk, [&] { return !sleeping.load(std::memory_order_seq_cst); });
        continue;
      }
      // Newest first on the stack: reverse into the order of the calls.
      Node* oldest = nullptr;
      size_t n = 0;
      while (taken) {
        Node* next = taken->next;
        taken->next = oldest;
        oldest = taken;
        taken = next;
        ++n;
      }
      queued.fetch_sub(n, std::memory_order_relaxed);
      while (oldest) {
        Node* next = oldest->next;
        try {
          sink(oldest->line);
        } catch (...) {
          // A failing sink loses the line; the writer keeps going.
        }
        delete oldest;
        oldest = next;
      }
      if (unwritten.fetch_sub(n) == n) {
        { std::lock_guard lk(idle_mu); }
        idle_cv.notify_all();
      }
    }
  }
};

Logger::Logger(Sink sink, std::vector<Directive> filter, size_t capacity)
    : impl_(std::make_unique<Impl>()), filter_(std::move(filter)) {
  impl_->sink = std::move(sink);
  impl_->capacity = capacity;
  for (const auto& d : filter_)
    if (d.level != Level::Off && d.level < impl_->least) impl_->least = d.level;
}

Logger::~Logger() {
  if (impl_->writer.joinable()) {
    impl_->stop.store(true);
    impl_->wake();
    impl_->writer.join();
  }
  for (Impl::Node* n = impl_->head.exchange(nullptr); n;) {
    Impl::Node* next = n->next;
    delete n;
    n = next;
  }
}

Status Logger::start() {
  try {
    impl_->writer = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (const std::exception& e) {
    return fail(fmt::format("start log writer thread: {}", e.what()));
  }
  return {};
}

bool Logger::enabled(Level level, std::string_view target) const {
  // Most records that do not pass are below every directive's level: one compare.
  if (level < impl_->least) return false;
  return filter_allows(filter_, level, target);
}

void Logger::push(std::string line) {
  if (!impl_->push(std::move(line))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Logger::drain_for_tests() {
  std::unique_lock lk(impl_->idle_mu);
  impl_->idle_cv.wait(lk, [&] { return impl_->unwritten.load() == 0; });
}

bool Logger::drain_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->idle_mu);
  return impl_->idle_cv.wait_for(lk, limit, [&] { return impl_->unwritten.load() == 0; });
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
}

Status install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  Logger* raw = logger.get();
  if (!g_logger.compare_exchange_strong(expected, raw)) return fail("a process-wide logger is already installed");
  logger.release();  // lives for the rest of the process
  return {};
}

Logger* current() { return g_logger.load(std::memory_order_acquire); }

void flush_for_exit() {
  if (Logger* l = current()) l->drain_for(std::chrono::seconds(1));
}

Result<Sink> open_file_sink(const std::filesystem::path& path) {
  auto file = platform::AppendFile::open(path);
  if (!file) return fail(fmt::format("open {}: {}", unicode::path_text(path), file.error()));
  auto shared = std::make_shared<platform::AppendFile>(std::move(*file));
  // A line the file cannot take is dropped; logging never fails its caller.
  return Sink([shared](const std::string& line) { (void)shared->append(line); });
}

}  // namespace quill::log

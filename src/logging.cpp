#include "logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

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

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  struct tm tm {};
  if (gmtime_r(&secs, &tm) == nullptr) return "<unknown time>";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

static void append_escaped(std::string& out, std::string_view text) {
  // Fast path: nothing to escape (no control byte, no byte of a multi-byte
  // sequence that needs a closer look).
  bool plain = true;
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      break;
    }
  if (plain) {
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
  std::string line = utc_timestamp(when);
  line.reserve(line.size() + 8 + target.size() + message.size() + 3);
  line += ' ';
  line += kLevelNames[static_cast<int>(level)];
  line += ' ';
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  line += '\n';
  return line;
}

struct Logger::Impl {
  Sink sink;
  size_t capacity;
  std::mutex mu;
  std::condition_variable cv;       // wakes the writer
  std::condition_variable idle_cv;  // tells drain_for_tests the writer is idle
  std::deque<std::string> queue;
  bool stop = false;
  bool busy = false;
  std::thread writer;

  void run() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lk(mu);
        busy = false;
        idle_cv.notify_all();
        cv.wait(lk, [&] { return stop || !queue.empty(); });
        if (queue.empty() && stop) return;
        batch.swap(queue);
        busy = true;
      }
      for (auto& line : batch) {
        try {
          sink(line);
        } catch (...) {
          // A failing sink loses the line; the writer keeps going.
        }
      }
      batch.clear();
    }
  }
};

Logger::Logger(Sink sink, std::vector<Directive> filter, size_t capacity)
    : impl_(std::make_unique<Impl>()), filter_(std::move(filter)) {
  impl_->sink = std::move(sink);
  impl_->capacity = capacity;
}

Logger::~Logger() {
  if (impl_->writer.joinable()) {
    {
      std::lock_guard lk(impl_->mu);
      impl_->stop = true;
    }
    impl_->cv.notify_one();
    impl_->writer.join();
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

bool Logger::enabled(Level level, std::string_view target) const { return filter_allows(filter_, level, target); }

void Logger::push(std::string line) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->queue.size() >= impl_->capacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    impl_->queue.push_back(std::move(line));
  }
  impl_->cv.notify_one();
}

void Logger::drain_for_tests() {
  std::unique_lock lk(impl_->mu);
  impl_->idle_cv.wait(lk, [&] { return impl_->queue.empty() && !impl_->busy; });
}

bool Logger::drain_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->idle_cv.wait_for(lk, limit, [&] { return impl_->queue.empty() && !impl_->busy; });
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

Result<Sink> open_file_sink(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto shared_fd = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return Sink([shared_fd](const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(*shared_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  });
}

}  // namespace quill::log

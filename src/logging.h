// The process logger: one line per record, formatted at the call site, handed
// to a writer thread through a bounded queue that drops the newest line when
// full. A call site never waits for the file.
//
// Line format: "<UTC time with microseconds>Z <LEVEL> <target>: <message>".
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quill::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// One filter directive: records of `target` and the targets below it (or of
// every target when `target` is empty) pass at `level` and above.
struct Directive {
  std::string target;
  Level level;
};

// Parses a comma-separated directive list ("quill_talk=debug,info").
// Empty pieces are skipped. Any piece that does not parse makes the whole
// text invalid (nullopt).
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

// The filter of the environment value (nullptr = unset): a valid value gives
// its directives, an unset or invalid one "quill_talk=info", an empty one none.
std::vector<Directive> filter_from_env(const char* value);

// True when the filter lets a record of this level and target through: the
// directive with the longest matching target decides.
bool filter_allows(const std::vector<Directive>& filter, Level level, std::string_view target);

// Formats one record into its line (with the trailing line feed). Control
// characters in the target and message are escaped (\n, \r, \t, \xHH,
// \u{85}), as are bytes that are not UTF-8, so a logged text can never start
// a line of its own or make the file binary.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// "2025-03-01T08:15:30.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Receives lines on the writer thread.
using Sink = std::function<void(const std::string& line)>;

// Bounded line queue plus writer thread. Usable on its own (tests, benches);
// the process logger below owns one.
class Logger {
 public:
  static constexpr size_t kQueueCapacity = 128000;

  Logger(Sink sink, std::vector<Directive> filter, size_t capacity = kQueueCapacity);
  ~Logger();  // stops and joins the writer after draining (never used by the process logger)
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts the writer thread.
  Status start();

  bool enabled(Level level, std::string_view target) const;
  // Queues a finished line; drops it (and counts the drop) when the queue is full.
  void push(std::string line);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Blocks until the queue is empty and the writer idle (tests only).
  void drain_for_tests();
  // Waits at most `limit` for the queue to empty; true when it did.
  bool drain_for(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Directive> filter_;
  std::atomic<uint64_t> dropped_{0};
};

// The process-wide logger. `install` fails when one is already installed.
Status install(std::unique_ptr<Logger> logger);
Logger* current();

// Gives the writer a moment (at most about one second) to write what is
// queued, so the lines of a failing start are not lost when the process ends.
void flush_for_exit();

// Opens the file `path` for appending (created with mode 0600) and returns a
// sink that appends each line with one write.
Result<Sink> open_file_sink(const std::filesystem::path& path);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  Logger* l = current();
  if (!l || !l->enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  l->push(format_line(now, level, target, fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace quill::log

#define QUILL_LOG_TRACE(target, ...) ::quill::log::write(::quill::log::Level::Trace, target, __VA_ARGS__)
#define QUILL_LOG_DEBUG(target, ...) ::quill::log::write(::quill::log::Level::Debug, target, __VA_ARGS__)
#define QUILL_LOG_INFO(target, ...) ::quill::log::write(::quill::log::Level::Info, target, __VA_ARGS__)
#define QUILL_LOG_WARN(target, ...) ::quill::log::write(::quill::log::Level::Warn, target, __VA_ARGS__)
#define QUILL_LOG_ERROR(target, ...) ::quill::log::write(::quill::log::Level::Error, target, __VA_ARGS__)

namespace quill {

// Writes one record of a library we use under its own target
// (`library_log_target`, library_log.h) when the filter lets it through.
void log_library_record(std::string_view domain, log::Level level, std::string_view message);

}  // namespace quill

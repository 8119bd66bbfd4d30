// The dictation history file history.jsonl: one compact JSON object per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace quill::stats {

struct Record {
  std::string ts;
  std::string raw;
  std::string polished;
  uint64_t chars = 0;
  uint64_t dur_ms = 0;
  std::string engine;

  bool operator==(const Record&) const = default;
};

// Local-time RFC 3339 text with the fewest of 0, 3, 6 or 9 fraction digits
// that represent the time exactly, and "Z" or "+hh:mm" for the offset.
std::string local_rfc3339(std::chrono::system_clock::time_point when);

// A record stamped now, with `chars` counted from `polished`.
Record make_record(std::string raw, std::string polished, uint64_t dur_ms, std::string engine);

// The line for a record, line feed included.
std::string serialize(const Record& r);
// A whole record from one line, or nothing when the line is not one (all six
// keys with their types, `ts` an RFC 3339 time).
std::optional<Record> parse(std::string_view line);

// Appends to `path` (nullopt = no per-user folder); errors come back with the
// failing step's context.
Status append_to(const std::optional<std::filesystem::path>& path, const Record& r);
// Appends to the history file; failures are logged as WARN and dropped.
void append(const Record& r);
// The same for the file at `path`.
void append(const std::optional<std::filesystem::path>& path, const Record& r);

// Milliseconds since the Unix epoch of an RFC 3339 date-time with its offset
// ("2025-03-01T08:15:30.5+08:00"); nothing when the text is not one.
std::optional<int64_t> rfc3339_millis(std::string_view text);

// The usage figures of the panel (the reply of get_stats).
struct StatsSummary {
  uint64_t today_chars = 0;
  uint64_t today_count = 0;
  uint32_t cpm = 0;  // characters per minute over all counted records
  uint64_t total_chars = 0;
  uint64_t total_count = 0;
  int64_t first_record_ts = 0;  // earliest record, ms since the epoch; 0 for none

  bool operator==(const StatsSummary&) const = default;
};
// The reply object, fields in the order above.
nlohmann::ordered_json to_json(const StatsSummary& s);

// Reads the history file at `path` from the first line to the last and sums
// its usable records; "today" is the local calendar date of `now`. Never
// fails: no path, no file or an unreadable one give all zeros, and unusable
// lines are skipped.
StatsSummary summarize_history(const std::optional<std::filesystem::path>& path,
                               std::chrono::system_clock::time_point now);
// The same for the history file of the per-user folder, now.
StatsSummary get_stats();

}  // namespace quill::stats

// The dictation history file history.jsonl: one compact JSON object per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quill::stats

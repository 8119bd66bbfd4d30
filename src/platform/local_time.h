// Local civil time under the system's time-zone rules. (UTC needs no rules
// and is computed portably with <chrono>.)
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace quill::platform {

struct LocalTime {
  int year = 0;            // e.g. 2025
  int month = 0;           // 1-12
  int day = 0;             // 1-31
  int hour = 0;            // 0-23
  int minute = 0;          // 0-59
  int second = 0;          // 0-60
  int32_t utc_offset = 0;  // seconds east of UTC in force at that moment
};

// A broken-down time of the C library, with the offset in force then.
inline LocalTime local_time_from(const std::tm& tm, int32_t utc_offset) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, utc_offset};
}

// The local time of the moment `unix_seconds` (seconds since 1970-01-01 UTC);
// nothing when the system cannot convert it.
std::optional<LocalTime> local_time(int64_t unix_seconds);

// Makes later conversions follow a changed time-zone setting (the TZ
// variable on Linux), as tests that switch zones need.
void reload_time_zone();

}  // namespace quill::platform

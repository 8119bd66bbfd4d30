#include "platform/local_time.h"

#include <ctime>

namespace quill::platform {

std::optional<LocalTime> local_time(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  if (static_cast<int64_t>(secs) != unix_seconds) return std::nullopt;
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.utc_offset = static_cast<int32_t>(tm.tm_gmtoff);
  return out;
}

void reload_time_zone() { tzset(); }

}  // namespace quill::platform

/*
 * Turns Unix seconds into local calendar time with its UTC offset, giving nullopt when they
 * overflow time_t or localtime_r fails.
 */
#include "platform/local_time.h"

#include <ctime>

namespace quill::platform {

std::optional<LocalTime> local_time(int64_t unix_seconds) {
  const time_t secs = static_cast<time_t>(unix_seconds);
  if (static_cast<int64_t>(secs) != unix_seconds) return std::nullopt;
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return local_time_from(tm, static_cast<int32_t>(tm.tm_gmtoff));
}

// POSIX does not require localtime_r to look at TZ again, so a changed zone needs this call.
void reload_time_zone() { tzset(); }

}  // namespace quill::platform

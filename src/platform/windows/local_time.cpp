// Local time through the Windows C runtime's 64-bit conversions, which follow
// the system's time-zone setting (or TZ when set).
#include "platform/local_time.h"

#include <ctime>

namespace quill::platform {

std::optional<LocalTime> local_time(int64_t unix_seconds) {
  const __time64_t secs = unix_seconds;
  struct tm tm {};
  if (_localtime64_s(&tm, &secs) != 0) return std::nullopt;
  // The civil time read as UTC, less the moment: the offset in force then
  // (daylight saving time included).
  struct tm as_utc = tm;
  const __time64_t civil = _mkgmtime64(&as_utc);
  if (civil == -1) return std::nullopt;
  return local_time_from(tm, static_cast<int32_t>(civil - secs));
}

void reload_time_zone() { _tzset(); }

}  // namespace quill::platform

/*
 * Renders an instant as local RFC 3339 text, taking the calendar fields and the UTC offset from
 * one lookup so that they agree.
 */
#include "time_text.h"

#include <fmt/format.h>

#include "platform/local_time.h"

namespace quill {

std::string format_local_rfc3339(std::chrono::system_clock::time_point when, ZeroOffset zero) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor keeps the remainder non-negative before 1970 too: -0.5 s becomes second -1 plus
  // 500000000 ns.
  const auto secs = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const auto local = platform::local_time(secs.count());
  if (!local) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local->year, local->month, local->day,
                                local->hour, local->minute, local->second);
  if (nanos != 0) {
    // The shortest width that loses nothing: 120000000 ns prints .120, 1500 ns prints .000001500.
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  const int32_t offset = local->utc_offset;
  if (offset == 0 && zero == ZeroOffset::Z) return out + 'Z';
  const char sign = offset < 0 ? '-' : '+';
  const int32_t a = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  return out;
}

}  // namespace quill

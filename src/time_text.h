// Local times as RFC 3339 text, shared by the history records and the
// learned-terms file.
#pragma once

#include <chrono>
#include <string>

namespace quill {

// How a zero offset from UTC is written: "Z" or "+00:00".
enum class ZeroOffset { Z, Numeric };

// "2025-03-01T16:15:30.123+08:00": the local time of `when` under the
// system's time-zone rules, a fraction of 3, 6 or 9 digits only when it is
// not zero, then the offset in force. Empty when the time cannot be converted.
std::string format_local_rfc3339(std::chrono::system_clock::time_point when, ZeroOffset zero);

}  // namespace quill

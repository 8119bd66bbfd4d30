// The push-to-talk trigger.
#pragma once

#include <cstdint>
#include <string_view>

namespace qt {

enum class PttEvent : uint8_t { Down = 0, Up = 1 };

// Installs the trigger described by `spec`; never fails (an unusable spec turns the trigger off).
void parse_ptt_key(std::string_view spec);

}  // namespace qt

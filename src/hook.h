// The push-to-talk trigger.
#pragma once

#include <string_view>

namespace qt {

// Installs the trigger described by `spec`; never fails (an unusable spec turns the trigger off).
void parse_ptt_key(std::string_view spec);

}  // namespace qt

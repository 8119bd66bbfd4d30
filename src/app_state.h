// Process-wide records that start-up creates and the shell's commands and
// the engine share.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "runtime.h"

namespace quill {

// True when this process was launched by the start-with-system entry.
struct AutostartFlag {
  std::atomic<bool> value{false};
};

// An update found by the start-up check, waiting for the user.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};
struct PendingUpdate {
  AsyncCell<std::optional<UpdateOffer>> slot;
};

// Press Return after typing the text.
inline std::atomic<bool> AUTO_ENTER{false};

// True when `args` (program path first) holds "--autostart" exactly.
bool launched_from_autostart(int argc, const char* const* argv);

}  // namespace quill

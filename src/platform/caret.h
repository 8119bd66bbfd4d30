// The caret locator: where the focused application's text caret is, and the
// foreground window's rectangle, in physical screen pixels.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "../caret.h"  // the portable caret rules (this file shares its name)

namespace quill::platform {

class CaretLocator : public DesktopQuery {
 public:
  // The caret of the focused text, or the focused element when it is small
  // enough to stand for one; none otherwise. Blocks while it asks the
  // focused application, at most about `timeout` per request.
  virtual std::optional<CaretAnchor> find_caret_anchor() = 0;
};

// The desktop's locator, made on first use. QUILL_TALK_CARET_TIMEOUT_MS
// overrides the per-request time-out (default 300 ms).
std::shared_ptr<CaretLocator> caret_locator();

// A locator with its own time-out.
std::shared_ptr<CaretLocator> make_caret_locator(std::chrono::milliseconds timeout);

}  // namespace quill::platform

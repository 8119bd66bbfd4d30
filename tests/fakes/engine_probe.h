// What tests read and set of an engine's state directly: its phase and its
// recorder slot, each through its own lock (see the lock order in engine.h).
#pragma once

#include <optional>

#include "engine.h"

namespace quill {

struct EngineProbe {
  static AsyncCell<Phase>& phase(Engine& e) { return e.phase_; }
  static AsyncCell<std::shared_ptr<Recorder>>& recorder(Engine& e) { return e.recorder_; }
  // The phase when its lock is free at this moment.
  static std::optional<Phase> try_phase(Engine& e) {
    auto g = e.phase_.try_lock();
    if (!g) return std::nullopt;
    return e.phase_.get();
  }
};

}  // namespace quill

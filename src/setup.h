// The shell's setup hook: runs once on the event-loop thread when the loop is
// ready and brings up what needs a running shell.
#pragma once

#include <functional>
#include <memory>

#include "error.h"
#include "platform/shell.h"
#include "runtime.h"

namespace quill {

struct AppState;
class Engine;
struct PendingUpdate;

// The dictation side of the setup hook (start-up passes `start_dictation`):
// the push-to-talk hook, the audio-device notifier and the engine's tasks.
// Without it the setup hook only stores the UiContext into the engine.
using StartDictation = std::function<Status(const std::shared_ptr<Engine>&, const std::shared_ptr<AppHandle>&)>;

// The start-up update check, spawned once on the shell's asynchronous runtime
// and never awaited.
using UpdateCheck = std::function<Task<void>(std::shared_ptr<AppHandle>, std::shared_ptr<PendingUpdate>)>;

// How the hook starts the tray animation: by default a detached thread
// running tray_animation_thread (a thread that cannot start is fatal).
struct SetupThreads {
  std::function<void(std::shared_ptr<AppHandle>)> start_tray_animation;
};

// The hook: start-with-system defaults, the tray (its pictures and state from
// `state`), the tray animation thread, the update check (when given), the
// dictation side (when given), then "engine started; ...".
Status setup_app(std::shared_ptr<AppState> state, std::shared_ptr<PendingUpdate> pending, std::shared_ptr<Engine> engine,
                 std::shared_ptr<AppHandle> app, const SetupThreads& threads = {},
                 const UpdateCheck& update_check = {}, const StartDictation& start_dictation = {});

}  // namespace quill

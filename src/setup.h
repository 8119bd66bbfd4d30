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
struct Engine;
struct PendingUpdate;

// The dictation side of the setup hook, in this order: the push-to-talk hook
// (its channel sender into PTT_SENDER; "hook already installed" when set
// before), the audio-device notifier thread (a failure is a WARN), and on the
// engine's runtime the device-change watcher, the UiContext stored into the
// Engine's `ui`, and the push-to-talk loop. The dictation engine installs it;
// without it the setup hook only stores the UiContext.
using StartDictation = std::function<Status(const std::shared_ptr<Engine>&, const std::shared_ptr<AppHandle>&)>;
void set_start_dictation(StartDictation fn);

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
// dictation side, then "engine started; ...".
Status setup_app(std::shared_ptr<AppState> state, std::shared_ptr<PendingUpdate> pending, std::shared_ptr<Engine> engine,
                 std::shared_ptr<AppHandle> app, const SetupThreads& threads = {},
                 const UpdateCheck& update_check = {});

}  // namespace quill

// Starting the dictation side from the shell's setup hook: the push-to-talk
// hook and its channel, the audio-device notifier, and the engine's two
// long-lived tasks on the engine's runtime.
#pragma once

#include <memory>
#include <optional>

#include "audio_notify.h"
#include "engine.h"
#include "hook.h"
#include "platform/shell.h"

namespace quill {

// The engine's tasks: the device-change watcher (only with a notifier), the
// UiContext stored into the engine's `ui` (a value set before stays), and
// the push-to-talk loop. `emit` is what the watcher sends its status with.
void start_engine(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app,
                  Channel<PttEvent>::Receiver ptt_events, std::optional<DeviceNotifier> notifier,
                  const std::function<Task<void>(std::shared_ptr<Engine>, DeviceEventReceiver, NotifierHandle,
                                                 EmitEvent)>& watcher = nullptr);

// The dictation side of the setup hook: the push-to-talk channel (its sender
// into PTT_SENDER; "hook already installed" when one was set before) and the
// hook thread, the audio-device notifier (a failure is a WARN and leaves
// device changes unfollowed), then start_engine.
Status start_dictation(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app);

}  // namespace quill

/*
 * Connects the trigger hook and the audio-device notifier to the engine's tasks. One channel joins
 * the two sides: its sender goes to the hook, its receiver to the push-to-talk loop. The hook
 * comes first, and if it can't be installed the start ends before any task is spawned. A notifier
 * that fails only leaves the optional empty, and the watcher task is then skipped.
 */
#include "engine_start.h"

#include "logging.h"

namespace quill {

void start_engine(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app,
                  Channel<PttEvent>::Receiver ptt_events, std::optional<DeviceNotifier> notifier,
                  const std::function<Task<void>(std::shared_ptr<Engine>, DeviceEventReceiver, NotifierHandle,
                                                 EmitEvent)>& watcher) {
  Runtime& rt = *engine->runtime;
  if (notifier) {
    auto watch = watcher ? watcher
                         : [](std::shared_ptr<Engine> e, DeviceEventReceiver rx, NotifierHandle h, EmitEvent emit) {
                             return watch_device_changes(std::move(e), std::move(rx), std::move(h), std::move(emit));
                           };
    // Shared ownership lets the closure, whose captures are const, still move the events and the
    // handle out of the notifier. They are gone after the first call, so the task must be started
    // once.
    auto state = std::make_shared<DeviceNotifier>(std::move(*notifier));
    rt.spawn([watch, engine, state, emit = event_sender(app)]() {
      return watch(engine, std::move(state->events), std::move(state->handle), emit);
    });
  }
  UiContext ui{app};
  engine->ui.set(ui);  // a context set before wins; the loop still gets this one's clone
  auto rx = std::make_shared<Channel<PttEvent>::Receiver>(std::move(ptt_events));
  rt.spawn([engine, rx, ui]() { return ptt_event_loop(engine, std::move(*rx), ui); });
}

Status start_dictation(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app) {
  auto [tx, rx] = Channel<PttEvent>::make();
  if (auto s = install_ptt_hook(ptt_of(engine->state), tx); !s) return s;

  std::optional<DeviceNotifier> notifier;
  if (auto n = spawn_device_notifier(); !n)
    QUILL_LOG_WARN("quill_talk::engine", "device notifier start failed: {:#}", n.error());
  else
    notifier = std::move(*n);

  start_engine(engine, app, std::move(rx), std::move(notifier));
  return {};
}

}  // namespace quill

// The dictation engine: one dictation at a time, from the trigger's press to
// the text typed into the focused window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app_state.h"
#include "asr/asr.h"
#include "audio.h"
#include "audio_notify.h"
#include "hook.h"
#include "learn.h"
#include "platform/audio_source.h"
#include "platform/caret.h"
#include "platform/shell.h"
#include "caret.h"
#include "config.h"
#include "focus.h"
#include "polish.h"
#include "runtime.h"

namespace quill {

enum class Phase : uint8_t { Idle = 0, Recording = 1, Polishing = 2 };

// The current recogniser; readers clone the handle and let go at once.
class AsrSlot {
 public:
  explicit AsrSlot(std::shared_ptr<Asr> a) : asr_(std::move(a)) {}
  std::shared_ptr<Asr> get() const {
    std::shared_lock lk(mu_);
    return asr_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Asr> asr_;
};

// Set once; later attempts are refused.
template <class T>
class SetOnce {
 public:
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// The clock the engine's waits and durations go through.
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Suspends the calling task for `d`.
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};
// The monotonic clock with timers of the calling task's executor.
std::shared_ptr<EngineClock> steady_engine_clock();

struct EngineTimings {
  std::chrono::milliseconds tail{500};                // capture goes on after the release
  std::chrono::milliseconds poll{150};                // partial poller interval
  std::chrono::milliseconds focus_settle{kFocusSettle};  // after bringing a window forward
  std::chrono::milliseconds device_error_hide{3000};  // overlay kept after a failed start
};

// What the engine needs of the desktop beyond the shell. The defaults are
// the desktop's own back ends (`default_engine_env`); tests put fakes here.
struct EngineEnv {
  std::shared_ptr<EngineClock> clock;
  EngineTimings timings;
  // Brings the window under the pointer forward; true when it activated one.
  std::function<bool()> focus_window_under_mouse;
  std::shared_ptr<platform::CaretLocator> caret;
  // Opens the default microphone for a new dictation (fresh silence detector).
  std::function<Result<std::shared_ptr<Recorder>>(std::shared_ptr<Asr>, EmitEvent)> start_input_stream;
  // Typing, on a thread of its own started at the release: this runs there
  // at once (the desktop's typist gets ready while the text is made) and
  // gives what types the text into the focused window (then Return when
  // asked) on that thread once the text is known.
  std::function<std::function<Status(std::string_view text, bool auto_enter, OwnTyping& own)>()> ready_typing;
  std::function<Task<Result<std::string>>(std::shared_ptr<Polisher>, std::string raw, std::string engine)> polish_text;
  std::function<std::optional<std::filesystem::path>()> history_path;
  std::function<std::optional<std::filesystem::path>()> user_terms_path;
  // Starts a learning run (detached); the run clears the state's LEARN_RUNNING.
  std::function<void(Runtime&, std::shared_ptr<AppState>, UserTerms, uint64_t count)> spawn_learn;
};

// Reaches into an engine's state; defined by the tests only.
struct EngineProbe;

// The typing thread of one release (engine.cpp).
class TypingThread;

// The engine. Its operations run as tasks on its own runtime: the trigger
// loop (`ptt_event_loop`) awaits each press (`on_press`) and starts a release
// (`finish_dictation`) as a task of its own; the device watcher runs
// `on_device_change` for each device event; the shell's event loop calls
// `reshow_overlay` when the display scale changes.
//
// Lock order. Each piece of state below sits behind its own asynchronous
// lock. `phase_` comes before `recorder_`, `poll_stop_` and `started_at_`:
// never take `phase_` while holding one of the others, and never hold two of
// those three at once.
// - The press holds `phase_` from its first step to its last, and takes the
//   other three inside it, one at a time.
// - The release takes one lock per step; only its end takes `phase_` and
//   then `recorder_` together.
// - A device change reads `phase_` and lets it go before it takes
//   `recorder_`, which it holds across stopping the old capture and opening
//   the new one, so a release always finds the current recorder.
// The recogniser slot and the UI cell have plain locks held only to copy a
// handle; nothing is awaited while they are held.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Without `state`, the engine gets a fresh AppState of its own.
  Engine(std::unique_ptr<Runtime> runtime, AppConfig config, std::shared_ptr<Asr> asr,
         std::shared_ptr<Polisher> polisher, EngineEnv env, std::shared_ptr<AppState> state = nullptr);
  // With the desktop's own back ends.
  Engine(std::unique_ptr<Runtime> runtime, AppConfig config, std::shared_ptr<Asr> asr,
         std::shared_ptr<Polisher> polisher, std::shared_ptr<AppState> state = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The runtime the engine's tasks run on.
  Runtime& runtime() { return *runtime_; }
  // The settings the engine was built with.
  const AppConfig& config() const { return config_; }
  // The process-wide records (AUTO_ENTER, the trigger, LEARN_RUNNING, TRAY_STATE, ...).
  const std::shared_ptr<AppState>& state() const { return state_; }
  // The user-interface context of the shell; the first one stored stays.
  bool set_ui(UiContext ui) { return ui_.set(std::move(ui)); }
  std::optional<UiContext> ui() const { return ui_.get(); }

  // Handles the trigger's events in order until the channel closes: a press
  // is awaited before the next event is taken, a release runs as a task of
  // its own.
  Task<void> ptt_event_loop(Channel<PttEvent>::Receiver events, UiContext ui);
  // The press: starts a dictation when the engine is idle.
  Task<Status> on_press(UiContext ui);
  // The release: the tail, capture stopped, recognised, polished and
  // recorded, typed out, then Idle.
  Task<void> finish_dictation(UiContext ui);
  // A device change: while recording, moves the recording to the default
  // microphone of this moment on `host`; `emit` sends its status.
  Task<void> on_device_change(EmitEvent emit, platform::AudioHost& host);
  // A display scale change: re-shows a visible overlay at the last anchor
  // through `show`. On the shell's event-loop thread.
  void reshow_overlay(const ShowOverlayFn& show) const;

 private:
  friend struct EngineProbe;

  // What a release takes over from its press.
  struct Capture {
    std::shared_ptr<Recorder> recorder;
    std::optional<std::chrono::steady_clock::time_point> started_at;
  };
  // The recogniser's final text and the recogniser's name.
  struct Transcript {
    std::string engine;
    std::string raw;
  };

  // Press steps.
  Task<std::optional<CaretAnchor>> show_overlay_at_caret(UiContext ui);
  void start_poller(const UiContext& ui, const std::shared_ptr<Asr>& asr, std::shared_ptr<std::atomic<bool>> stop);
  Task<void> hide_after_device_error(UiContext ui, uint64_t press);
  // Release stages.
  Task<std::optional<Capture>> take_capture();
  Task<uint64_t> stop_capture(Capture capture, UiContext ui);
  Task<Transcript> recognise(UiContext ui);
  Task<std::string> polish_and_record(UiContext ui, Transcript transcript, uint64_t dur_ms);
  Task<void> type_out(UiContext ui, std::string text, std::shared_ptr<TypingThread> typist);
  Task<void> end_dictation(UiContext ui);
  Task<void> learning_trigger();
  // Clears and sets the poller's stop flag, if one is stored.
  Task<void> stop_poller();
  // Runs `f` on the runtime's blocking pool and waits for it.
  template <class F>
  Task<std::invoke_result_t<F>> blocking(F f);

  std::unique_ptr<Runtime> runtime_;
  const AppConfig config_;
  AsrSlot asr_;
  const std::shared_ptr<Polisher> polisher_;
  const EngineEnv env_;
  const std::shared_ptr<AppState> state_;
  SetOnce<UiContext> ui_;
  AsyncCell<Phase> phase_{Phase::Idle};
  AsyncCell<std::shared_ptr<Recorder>> recorder_{nullptr};
  AsyncCell<std::shared_ptr<std::atomic<bool>>> poll_stop_{nullptr};
  AsyncCell<std::optional<std::chrono::steady_clock::time_point>> started_at_{std::nullopt};
  // Presses that started a dictation attempt; a delayed hide acts only while
  // no newer one has started.
  std::atomic<uint64_t> presses_{0};
};

// "Idle", "Recording", "Polishing".
std::string_view fmt_phase(Phase p);

// Sends voice:status {"phase": phase}; a send error is ignored.
void emit_status(AppHandle& app, std::string_view phase);
// Sends voice:status with a message.
void emit_status(AppHandle& app, std::string_view phase, std::string_view message);
// Sends voice:partial with the text.
void emit_partial(AppHandle& app, std::string_view text);
// The event sender the audio worker uses.
EmitEvent event_sender(std::shared_ptr<AppHandle> app);

// Sends each changed partial text until `stop` is set.
Task<void> poll_partials(std::shared_ptr<Asr> asr, UiContext ui, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<EngineClock> clock, std::chrono::milliseconds interval);

// The engine's wiring to the desktop (engine_wiring.cpp).

// The desktop's own back ends: the steady clock, focus under the pointer,
// the caret locator, the default microphone, typing, polishing, the per-user
// files and the learning run on the engine's runtime.
EngineEnv default_engine_env();

// How the device watcher is started; tests pass their own.
using DeviceWatcher =
    std::function<Task<void>(std::shared_ptr<Engine>, DeviceEventReceiver, NotifierHandle, EmitEvent)>;

// The engine's tasks on its runtime: the device-change watcher (only with a
// notifier; `watch_device_changes` unless another is given), the UiContext
// stored into the engine (a context stored before stays), and the
// push-to-talk loop with this context.
void start_engine(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app,
                  Channel<PttEvent>::Receiver ptt_events, std::optional<DeviceNotifier> notifier,
                  const DeviceWatcher& watcher = nullptr);

// The dictation side of the setup hook: the push-to-talk channel (its sender
// into PTT_SENDER; "hook already installed" when one was set before) and the
// hook thread, the audio-device notifier (a failure is a WARN and leaves
// device changes unfollowed), then start_engine.
Status start_dictation(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app);

}  // namespace quill

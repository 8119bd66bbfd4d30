// The dictation engine's shared record.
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
#include "hook.h"
#include "learn.h"
#include "platform/caret.h"
#include "platform/shell.h"
#include "caret.h"
#include "config.h"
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
  std::chrono::milliseconds focus_settle{50};         // after bringing a window forward
  std::chrono::milliseconds device_error_hide{3000};  // overlay kept after a failed start
};

// What the engine needs of the desktop beyond the shell. The defaults are
// the desktop's own back ends; tests put fakes here.
struct EngineEnv {
  std::shared_ptr<EngineClock> clock;
  EngineTimings timings;
  // Brings the window under the pointer forward; true when it activated one.
  std::function<bool()> focus_window_under_mouse;
  std::shared_ptr<platform::CaretLocator> caret;
  // Opens the default microphone for a new dictation (fresh silence detector).
  std::function<Result<std::shared_ptr<Recorder>>(std::shared_ptr<Asr>, EmitEvent)> start_input_stream;
  // Types the text into the focused window (then Return when asked).
  std::function<Status(std::string_view text, bool auto_enter)> inject_text;
  std::function<Task<Result<std::string>>(std::shared_ptr<Polisher>, std::string raw, std::string engine)> polish_text;
  std::function<std::optional<std::filesystem::path>()> history_path;
  std::function<std::optional<std::filesystem::path>()> user_terms_path;
  // Starts a learning run (detached); the run clears the state's LEARN_RUNNING.
  std::function<void(Runtime&, std::shared_ptr<AppState>, UserTerms, uint64_t count)> spawn_learn;
};
EngineEnv default_engine_env();

struct Engine {
  // Without `shared`, the engine gets a fresh AppState of its own.
  Engine(std::unique_ptr<Runtime> rt, AppConfig cfg, std::shared_ptr<Asr> a, std::shared_ptr<Polisher> p,
         std::shared_ptr<AppState> shared = nullptr)
      : runtime(std::move(rt)),
        config(std::move(cfg)),
        asr(std::move(a)),
        polisher(std::move(p)),
        state(shared ? std::move(shared) : std::make_shared<AppState>()) {}

  std::unique_ptr<Runtime> runtime;
  AppConfig config;
  AsrSlot asr;
  std::shared_ptr<Polisher> polisher;
  // The process-wide records (AUTO_ENTER, the trigger, LEARN_RUNNING, TRAY_STATE, ...).
  std::shared_ptr<AppState> state;
  AsyncCell<Phase> phase{Phase::Idle};
  AsyncCell<std::shared_ptr<Recorder>> recorder{nullptr};
  AsyncCell<std::shared_ptr<std::atomic<bool>>> poll_stop{nullptr};
  AsyncCell<std::optional<std::chrono::steady_clock::time_point>> started_at{std::nullopt};
  SetOnce<UiContext> ui;
  EngineEnv env = default_engine_env();
  // Presses that started a dictation attempt; a delayed hide acts only while
  // no newer one has started.
  std::atomic<uint64_t> presses{0};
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

// Handles the trigger's events in order until the channel closes.
Task<void> ptt_event_loop(std::shared_ptr<Engine> engine, Channel<PttEvent>::Receiver events, UiContext ui);
// Starts a dictation when the engine is idle.
Task<Status> on_press(UiContext ui, std::shared_ptr<Engine> engine);
// Sends each changed partial text until `stop` is set.
Task<void> poll_partials(std::shared_ptr<Asr> asr, UiContext ui, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<EngineClock> clock, std::chrono::milliseconds interval);
// After a failed start: waits, then "hide" and hides the overlay, unless a
// newer press has started in the meantime.
Task<void> hide_after_device_error(std::shared_ptr<Engine> engine, UiContext ui, uint64_t press);
// The release pipeline: tail, stop, recognise, polish, record, type, Idle.
Task<void> finish_dictation(std::shared_ptr<Engine> engine, UiContext ui);

}  // namespace quill

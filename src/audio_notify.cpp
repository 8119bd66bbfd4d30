#include "audio_notify.h"

#include <algorithm>
#include <system_error>

#include "logging.h"
#include "platform/threads.h"

namespace quill {
namespace {
constexpr std::string_view kTarget = "quill_talk::audio_notify";
constexpr std::string_view kEngineTarget = "quill_talk::engine";
constexpr std::string_view kThreadName = "audio-device-notifier";

void send_status(const EmitEvent& emit, const char* phase, const char* message) {
  if (!emit) return;
  try {
    emit("voice:status", nlohmann::json{{"phase", phase}, {"message", message}});
  } catch (...) {
  }
}
}  // namespace

std::string_view device_event_name(DeviceEvent e) {
  switch (e) {
    case DeviceEvent::DefaultCaptureChanged: return "DefaultCaptureChanged";
    case DeviceEvent::CaptureStateChanged: return "CaptureStateChanged";
  }
  return "?";
}

DeviceEvent to_device_event(platform::DeviceChange c) {
  return c == platform::DeviceChange::DefaultSourceChanged ? DeviceEvent::DefaultCaptureChanged
                                                            : DeviceEvent::CaptureStateChanged;
}

NotifierHandle& NotifierHandle::operator=(NotifierHandle&& o) noexcept {
  if (this != &o) {
    reset();
    shutdown_ = std::move(o.shutdown_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

NotifierHandle::~NotifierHandle() { reset(); }

void NotifierHandle::reset() {
  shutdown_.signal();
  if (thread_.joinable()) thread_.join();
}

void device_notifier_thread(platform::WakeReceiver shutdown, DeviceEventSender tx, ReconnectBackoff backoff) {
  bool registered = false;  // the server has answered once
  bool in_outage = false;   // the server has failed since it last answered
  auto delay = backoff.first;
  for (;;) {
    Status st;
    try {
      st = platform::watch_audio_devices(
          shutdown,
          [&] {
            if (!registered)
              QUILL_LOG_INFO(kTarget, "audio device notifier registered (MTA)");
            else
              QUILL_LOG_INFO(kTarget, "sound server reconnected; following audio devices again");
            if (registered) tx.send(DeviceEvent::CaptureStateChanged);
            registered = true;
            in_outage = false;
            delay = backoff.first;
          },
          // Never blocks: one value into an unbounded channel (dropped once closed).
          [&tx](platform::DeviceChange c) { tx.send(to_device_event(c)); });
    } catch (const std::exception& e) {
      st = fail(e.what());
    } catch (...) {
      st = fail("unknown error");
    }
    if (st) break;  // the shutdown wake pipe
    if (!in_outage) {
      QUILL_LOG_WARN(kTarget, "sound server unavailable; audio device notifier retries: {:#}", st.error());
      in_outage = true;
    }
    QUILL_LOG_DEBUG(kTarget, "sound server retry in {} ms", delay.count());
    if (shutdown.wait_for(delay)) break;
    delay = std::min(delay * 2, backoff.max);
  }
  QUILL_LOG_INFO(kTarget, "audio device notifier unregistered");
  tx.close();
}

Result<DeviceNotifier> spawn_device_notifier(ReconnectBackoff backoff) {
  auto wake = platform::make_wake_pipe();
  if (!wake)
    return fail(std::move(wake.error()).context("create shutdown pipe").context("spawn audio-device-notifier thread"));
  auto [tx, rx] = Channel<DeviceEvent>::make();
  std::thread t;
  try {
    t = std::thread([receiver = std::move(wake->receiver), tx = tx, backoff]() mutable {
      platform::name_current_thread(kThreadName);
      device_notifier_thread(std::move(receiver), tx, backoff);
    });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("spawn audio-device-notifier thread"));
  }
  return DeviceNotifier{NotifierHandle(std::move(wake->sender), std::move(t)), std::move(rx)};
}

Task<void> watch_device_changes(std::shared_ptr<Engine> engine, DeviceEventReceiver events, NotifierHandle notifier,
                                EmitEvent emit, platform::AudioHost& host) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;  // the notifier thread has ended
    QUILL_LOG_INFO(kEngineTarget, "audio device event: {}", device_event_name(*ev));

    Phase phase;
    {
      auto g = co_await engine->phase.lock();
      phase = engine->phase.get();
    }
    if (phase != Phase::Recording) continue;

    auto asr = engine->asr.get();
    // The recorder slot stays locked from taking the old recorder out to
    // storing the new one, so a release always finds the current recorder.
    auto g = co_await engine->recorder.lock();
    auto& slot = engine->recorder.get();
    if (!slot) {
      // The release has already taken the recorder: this recording is in its
      // tail and ends by itself. A new capture now would outlive it.
      QUILL_LOG_DEBUG(kEngineTarget, "recording is ending; recorder not rebuilt");
      continue;
    }
    auto old = std::move(slot);
    slot = nullptr;
    auto started = co_await engine->runtime->spawn_blocking([&]() {
      stop_recorder(*old);
      return start_input_stream(asr, emit, LevelState{0, true, false}, host);
    });
    if (!started) {
      QUILL_LOG_WARN(kEngineTarget, "rebuild recorder failed: {:#}", started.error());
      // Marks the recording as having lost its device: the release ends the
      // dictation without text, and a later device event tries again.
      slot = Recorder::device_lost();
      g.release();
      send_status(emit, "device-lost", "录音设备失效 — 松开 PTT 后重试");
      continue;
    }
    slot = std::move(*started);
    g.release();
    send_status(emit, "recording", "已切换到新麦克风");
    QUILL_LOG_INFO(kEngineTarget, "rebuilt recorder after device change");
  }
  (void)notifier;  // dropped here, which lets the notifier thread end
}

Task<void> watch_device_changes(std::shared_ptr<Engine> engine, DeviceEventReceiver events, NotifierHandle notifier,
                                EmitEvent emit) {
  co_await watch_device_changes(std::move(engine), std::move(events), std::move(notifier), std::move(emit),
                                platform::default_audio_host());
}

}  // namespace quill

#include "audio_notify.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging.h"

namespace quill {
namespace {
constexpr std::string_view kTarget = "quill_talk::audio_notify";
constexpr std::string_view kEngineTarget = "quill_talk::engine";
// Linux keeps thread names to 15 bytes.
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
    shutdown_fd_ = std::exchange(o.shutdown_fd_, -1);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

NotifierHandle::~NotifierHandle() { reset(); }

void NotifierHandle::reset() {
  if (shutdown_fd_ >= 0) ::close(std::exchange(shutdown_fd_, -1));
  if (thread_.joinable()) thread_.join();
}

void device_notifier_thread(int shutdown_fd, DeviceEventSender tx) {
  try {
    auto st = platform::watch_audio_devices(
        shutdown_fd, [] { QUILL_LOG_INFO(kTarget, "audio device notifier registered (MTA)"); },
        // Never blocks: one value into an unbounded channel (dropped once closed).
        [&tx](platform::DeviceChange c) { tx.send(to_device_event(c)); });
    if (st)
      QUILL_LOG_INFO(kTarget, "audio device notifier unregistered");
    else
      QUILL_LOG_WARN(kTarget, "audio device notifier loop ended: {:#}", st.error());
  } catch (const std::exception& e) {
    QUILL_LOG_WARN(kTarget, "audio device notifier loop ended: {}", e.what());
  } catch (...) {
    QUILL_LOG_WARN(kTarget, "audio device notifier loop ended");
  }
  ::close(shutdown_fd);
  tx.close();
}

Result<DeviceNotifier> spawn_device_notifier() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(Error(std::strerror(errno)).context("create shutdown pipe").context("spawn audio-device-notifier thread"));
  auto [tx, rx] = Channel<DeviceEvent>::make();
  std::thread t;
  try {
    t = std::thread([fd = fds[0], tx] {
      const std::string name = std::string(kThreadName).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      device_notifier_thread(fd, tx);
    });
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(Error(e.what()).context("spawn audio-device-notifier thread"));
  }
  return DeviceNotifier{NotifierHandle(fds[1], std::move(t)), std::move(rx)};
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

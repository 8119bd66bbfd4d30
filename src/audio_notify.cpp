#include "audio_notify.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine.h"
#include "logging.h"

namespace quill {
namespace {
constexpr std::string_view kTarget = "quill_talk::audio_notify";
constexpr std::string_view kEngineTarget = "quill_talk::engine";
// Linux keeps thread names to 15 bytes.
constexpr std::string_view kThreadName = "audio-device-notifier";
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

namespace {
// Waits up to `delay` for the shutdown pipe; true when the notifier must end.
bool shutdown_within(int shutdown_fd, std::chrono::milliseconds delay) {
  pollfd p{shutdown_fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(delay.count()));
    if (r >= 0 || errno != EINTR) return r != 0;
  }
}
}  // namespace

void device_notifier_thread(int shutdown_fd, DeviceEventSender tx, ReconnectBackoff backoff) {
  bool registered = false;  // the server has answered once
  bool in_outage = false;   // the server has failed since it last answered
  auto delay = backoff.first;
  for (;;) {
    Status st;
    try {
      st = platform::watch_audio_devices(
          shutdown_fd,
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
    if (st) break;  // the shutdown pipe
    if (!in_outage) {
      QUILL_LOG_WARN(kTarget, "sound server unavailable; audio device notifier retries: {:#}", st.error());
      in_outage = true;
    }
    QUILL_LOG_DEBUG(kTarget, "sound server retry in {} ms", delay.count());
    if (shutdown_within(shutdown_fd, delay)) break;
    delay = std::min(delay * 2, backoff.max);
  }
  QUILL_LOG_INFO(kTarget, "audio device notifier unregistered");
  ::close(shutdown_fd);
  tx.close();
}

Result<DeviceNotifier> spawn_device_notifier(ReconnectBackoff backoff) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(Error(std::strerror(errno)).context("create shutdown pipe").context("spawn audio-device-notifier thread"));
  auto [tx, rx] = Channel<DeviceEvent>::make();
  std::thread t;
  try {
    t = std::thread([fd = fds[0], tx = tx, backoff] {
      const std::string name = std::string(kThreadName).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      device_notifier_thread(fd, tx, backoff);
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
    auto following = engine->on_device_change(emit, host);
    co_await std::move(following);
  }
  (void)notifier;  // dropped here, which lets the notifier thread end
}

Task<void> watch_device_changes(std::shared_ptr<Engine> engine, DeviceEventReceiver events, NotifierHandle notifier,
                                EmitEvent emit) {
  co_await watch_device_changes(std::move(engine), std::move(events), std::move(notifier), std::move(emit),
                                platform::default_audio_host());
}

}  // namespace quill

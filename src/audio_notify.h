// Following the default microphone while dictating: a notifier thread turns
// the sound server's device notifications into `DeviceEvent`s, and the
// watcher task moves a running recording to the new default microphone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "audio.h"
#include "engine.h"
#include "error.h"
#include "platform/audio_source.h"
#include "platform/wake_pipe.h"
#include "runtime.h"

namespace quill {

enum class DeviceEvent : uint8_t {
  DefaultCaptureChanged = 0,  // the default microphone is now another one
  CaptureStateChanged = 1,    // a capture device appeared or disappeared
};

std::string_view device_event_name(DeviceEvent e);
DeviceEvent to_device_event(platform::DeviceChange c);

using DeviceEventSender = Channel<DeviceEvent>::Sender;
using DeviceEventReceiver = Channel<DeviceEvent>::Receiver;

// Keeps the notifier thread running: destroying it signals the shutdown
// wake pipe, which ends the thread, and joins the thread.
class NotifierHandle {
 public:
  NotifierHandle() = default;
  NotifierHandle(platform::WakeSender shutdown, std::thread thread)
      : shutdown_(std::move(shutdown)), thread_(std::move(thread)) {}
  NotifierHandle(NotifierHandle&& o) noexcept = default;
  NotifierHandle& operator=(NotifierHandle&& o) noexcept;
  ~NotifierHandle();

 private:
  void reset();
  platform::WakeSender shutdown_;  // signalled by being closed
  std::thread thread_;
};

struct DeviceNotifier {
  NotifierHandle handle;
  DeviceEventReceiver events;
};

// How long the notifier waits before it tries the sound server again: `first`
// after a failure, doubled after each further one, at most `max`.
struct ReconnectBackoff {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds max{5000};
};

// Body of the "audio-device-notifier" thread: watches the sound server until
// `shutdown` (the receiving end of the shutdown wake pipe) is signalled; closes `tx` when it ends. A server that is not up yet (a start
// with the system) or that goes away is tried again with `backoff`; one WARN
// per outage, one INFO when the server answers again, and then one
// `CaptureStateChanged`, since the devices may have changed meanwhile.
void device_notifier_thread(platform::WakeReceiver shutdown, DeviceEventSender tx, ReconnectBackoff backoff = {});

// Creates the device-event channel, the shutdown wake pipe and the notifier thread.
Result<DeviceNotifier> spawn_device_notifier(ReconnectBackoff backoff = {});

// The watcher task: for each event while recording, replaces the recorder
// with one on the default microphone of that moment. Ends when the event
// channel closes. `host` is the capture facility to open devices on.
Task<void> watch_device_changes(std::shared_ptr<Engine> engine, DeviceEventReceiver events, NotifierHandle notifier,
                                EmitEvent emit, platform::AudioHost& host);
Task<void> watch_device_changes(std::shared_ptr<Engine> engine, DeviceEventReceiver events, NotifierHandle notifier,
                                EmitEvent emit);

}  // namespace quill

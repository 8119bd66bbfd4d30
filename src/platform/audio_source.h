// The audio capture facility: the default input device of the sound server,
// its input configuration and capture streams that call a data callback on
// the facility's own capture thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "platform/wake_pipe.h"

namespace quill::platform {

enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "U16", "F32", ...
std::string_view sample_format_name(SampleFormat f);

struct InputConfig {
  uint32_t sample_rate = 0;  // Hz
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// Data callbacks receive interleaved samples of the stream's channels. The
// stream calls exactly the alternative that matches its sample format.
using I16Callback = std::function<void(std::span<const int16_t>)>;
using U16Callback = std::function<void(std::span<const uint16_t>)>;
using F32Callback = std::function<void(std::span<const float>)>;
using DataCallback = std::variant<I16Callback, U16Callback, F32Callback>;
// Called with the facility's error text when the stream fails while capturing.
using ErrorCallback = std::function<void(const std::string&)>;

// An open capture stream. Destroying it stops capturing: once the destructor
// has returned no callback runs any more and both callbacks have been
// destroyed (with whatever they captured).
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // The human-readable name; nullopt when it cannot be read.
  virtual std::optional<std::string> name() = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  // Builds a stream for `config`; capture begins with start().
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config, DataCallback data,
                                                                  ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default microphone at this moment; nullptr when there is none (on
  // PulseAudio a monitor of an output is not a microphone), an error when
  // the sound server cannot be asked.
  virtual Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
};

// The sound server of this desktop (PulseAudio, also PipeWire's pulse server).
AudioHost& default_audio_host();

// Device notifications from the sound server.
enum class DeviceChange : uint8_t {
  DefaultSourceChanged,  // the default capture device is now another one
  SourceAddedOrRemoved,  // a capture device appeared or disappeared
};

// Watches the sound server until `shutdown` is signalled. `on_ready` runs
// once the subscription is in place; `on_change` runs on the calling thread
// for every change that matters. Returns an error when the server cannot be
// reached or subscribed to, or the connection is lost.
Status watch_audio_devices(const WakeReceiver& shutdown, const std::function<void()>& on_ready,
                           const std::function<void(DeviceChange)>& on_change);

}  // namespace quill::platform

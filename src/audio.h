// Microphone capture for one dictation: the capture callbacks convert every
// block to mono 32-bit float and hand it to a worker thread, which cuts it
// into chunks of a tenth of a second, watches the level, resamples to
// 16 kHz and feeds the recogniser in capture order.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asr/asr.h"
#include "error.h"
#include "platform/audio_source.h"

namespace quill {

// Sends one event to every page; a failure to send is ignored. The engine
// wires this to the shell's application handle (`AppHandle::emit`).
using EmitEvent = std::function<void(std::string_view event, const nlohmann::json& payload)>;

inline constexpr uint32_t kTargetRate = 16000;
inline constexpr float kLevelThreshold = 0.005f;
inline constexpr uint32_t kSilentChunksBeforeNoSignal = 20;
// Below this the tenth-of-a-second chunk is too short to be useful (at 9 Hz
// it would be empty), so such devices are refused.
inline constexpr uint32_t kMinDeviceRate = 8000;

// The silence detector of one recorder.
struct LevelState {
  uint32_t silent_chunks = 0;
  bool signal_seen = false;
  bool no_signal_sent = false;
  bool operator==(const LevelState&) const = default;
};

// ---- sample conversion -------------------------------------------------

inline float i16_to_f32(int16_t x) { return static_cast<float>(x) / 32767.0f; }
inline float u16_to_f32(uint16_t x) { return (static_cast<float>(x) - 32768.0f) * (1.0f / 32768.0f); }

// Averages each frame of `channels` interleaved samples; 0 or 1 channel
// copies. A trailing incomplete frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> samples, uint16_t channels);

// ---- sample channel (capture thread -> worker) --------------------------

namespace detail {
struct SampleQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<float>> blocks;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end; the channel closes when it is destroyed.
class SampleSender {
 public:
  explicit SampleSender(std::shared_ptr<detail::SampleQueue> q) : q_(std::move(q)) {}
  SampleSender(SampleSender&&) = default;
  SampleSender& operator=(SampleSender&&) = delete;
  ~SampleSender();
  // False (the block is dropped) when the receiver has gone.
  bool send(std::vector<float> block) const;

 private:
  std::shared_ptr<detail::SampleQueue> q_;
};

class SampleReceiver {
 public:
  explicit SampleReceiver(std::shared_ptr<detail::SampleQueue> q) : q_(std::move(q)) {}
  SampleReceiver(SampleReceiver&&) = default;
  SampleReceiver& operator=(SampleReceiver&&) = delete;
  ~SampleReceiver();
  // The next block, waiting as long as it takes; nullopt once the sender has
  // gone and every block has been received.
  std::optional<std::vector<float>> recv();

 private:
  std::shared_ptr<detail::SampleQueue> q_;
};

std::pair<SampleSender, SampleReceiver> make_sample_channel();

// ---- capture callbacks (capture thread) --------------------------------

void on_input_i16(const SampleSender& tx, uint16_t channels, std::span<const int16_t> data);
void on_input_u16(const SampleSender& tx, uint16_t channels, std::span<const uint16_t> data);
void on_input_f32(const SampleSender& tx, uint16_t channels, std::span<const float> data);
void on_stream_error(const std::string& error);

// ---- worker pieces -----------------------------------------------------

// Collects blocks and hands out whole chunks in arrival order.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(size_t chunk) : chunk_(chunk) {}
  void append(std::span<const float> block);
  // Moves the next whole chunk into `frame`; false when less than a chunk is held.
  bool next(std::vector<float>& frame);
  // Whatever is left (less than a chunk), emptying the buffer.
  std::vector<float> take_rest();
  size_t held() const { return buf_.size() - head_; }

 private:
  size_t chunk_;
  std::vector<float> buf_;
  size_t head_ = 0;
};

// Root mean square in 32-bit float.
float chunk_rms(std::span<const float> chunk);

// The level rule for one chunk: may send "no-signal" once (after 20 silent
// chunks before any signal) and "recording" once when the signal comes back.
void check_level(std::span<const float> chunk, LevelState& state, const EmitEvent& emit);

// Windowed-sinc resampler for a fixed ratio and a fixed input chunk, one
// channel: 256 taps, a table of 256 sub-sample phases with linear
// interpolation between neighbouring phases, a squared Blackman-Harris
// window, cutoff 0.95 of the slower side's Nyquist frequency. The output lags
// the input by 128 input samples.
class SincResampler {
 public:
  static constexpr size_t kSincLen = 256;
  static constexpr size_t kOversampling = 256;

  // `ratio` = output rate / input rate; `max_relative_ratio` is how far the
  // ratio may be changed later (it never is, but must be at least 1).
  static Result<SincResampler> make(double ratio, double max_relative_ratio, size_t chunk, size_t channels);

  // Takes exactly chunk() samples and appends about chunk() * ratio samples to `out`.
  Status process(std::span<const float> in, std::vector<float>& out);

  size_t chunk() const { return chunk_; }
  double cutoff() const { return cutoff_; }

 private:
  SincResampler() = default;
  float interpolate(const float* base, double frac) const;

  std::vector<float> table_;  // kOversampling rows of kSincLen taps
  std::vector<float> buf_;    // input from absolute index buf_start_ on
  int64_t buf_start_ = 0;
  int64_t total_in_ = 0;
  uint64_t produced_ = 0;
  double step_ = 1.0;  // input samples per output sample
  double cutoff_ = 0.95;
  size_t chunk_ = 0;
};

// Body of the audio worker thread: chunks, level check, resampling and
// `feed`, then the tail once the channel closes.
void audio_worker(SampleReceiver rx, uint32_t rate, std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level);

// ---- recorder ------------------------------------------------------------

// One capture. While `stream` is present the device is open; `worker` is the
// audio worker thread. A recorder that is destroyed with both still present
// closes its stream and leaves the worker to finish on its own.
//
// A recorder with neither (see `device_lost`) stands for a recording whose
// device vanished and could not be replaced: the release of the trigger
// finds it and ends the dictation without text.
class Recorder {
 public:
  Recorder(std::unique_ptr<platform::InputStream> s, std::thread w);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  static std::shared_ptr<Recorder> device_lost();
  // True while this recorder has a capture stream or a worker to stop.
  bool capturing() const { return stream != nullptr || worker.has_value(); }

  std::unique_ptr<platform::InputStream> stream;
  std::optional<std::thread> worker;

 private:
  Recorder() = default;
};

// Opens the default microphone of `host`, starts capture and the worker.
Result<std::shared_ptr<Recorder>> start_input_stream(std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level,
                                                     platform::AudioHost& host);
// The same on the desktop's sound server.
Result<std::shared_ptr<Recorder>> start_input_stream(std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level);

// Closes the stream, then waits for the worker, which has fed every captured
// sample by the time it ends. Never fails.
void stop_recorder(Recorder& rec);

}  // namespace quill

/*
 * Moves microphone audio from the capture thread to the recogniser. The capture callbacks convert
 * each block to mono float and push it into a locked queue, which a worker thread drains, cuts
 * into tenth-of-a-second chunks, checks for silence, resamples when the device does not already
 * run at 16 kHz, and feeds on. The two threads share only that queue, and its closing is the
 * worker's signal to flush the remainder and end. Stopping therefore has a fixed order: the stream
 * goes first, which releases the sender held by its callback, and only then can the worker be
 * joined.
 */
#include "audio.h"

#include <cmath>
#include <numbers>
#include <system_error>
#include <variant>

#include "logging.h"

namespace quill {
namespace {
constexpr std::string_view kTarget = "quill_talk::audio";
constexpr std::string_view kEngineTarget = "quill_talk::engine";

// An empty `emit` is skipped, since calling an empty std::function throws. Exceptions stop here
// because this runs inside the worker's loop, where a throw would end the feeding of audio.
void send_status(const EmitEvent& emit, nlohmann::json payload) {
  if (!emit) return;
  try {
    emit("voice:status", payload);
  } catch (...) {
    // A page that cannot be reached misses the event.
  }
}
}  // namespace

namespace platform {
std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // The switch has no default label, so a compiler can warn about an enumerator without a case;
  // only a value outside the listed ones gets here.
  return "?";
}
}  // namespace platform

// ---- conversion ----------------------------------------------------------

std::vector<float> downmix_to_mono(std::span<const float> samples, uint16_t channels) {
  // Also keeps a channel count of 0 away from the division below.
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  // Integer division drops the incomplete frame: 5 stereo samples give 2 frames, and the fifth is
  // not read.
  const size_t frames = samples.size() / channels;
  std::vector<float> out(frames);
  const float n = static_cast<float>(channels);
  const float* p = samples.data();
  for (size_t i = 0; i < frames; ++i, p += channels) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += p[c];
    out[i] = sum / n;
  }
  return out;
}

// ---- sample channel --------------------------------------------------------

SampleSender::~SampleSender() {
  // A moved-from sender has a null `q_` and must not close the channel; `make_sample_channel` and
  // `start_input_stream` both move senders around before the first block.
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->sender_gone = true;
  q_->cv.notify_all();
}

// The queue has no bound, so the capture thread waits only for the mutex, not for room. The
// callbacks ignore the result: once the worker has gone, blocks are simply discarded.
bool SampleSender::send(std::vector<float> block) const {
  std::lock_guard lk(q_->mu);
  if (q_->receiver_gone) return false;
  q_->blocks.push_back(std::move(block));
  q_->cv.notify_one();
  return true;
}

SampleReceiver::~SampleReceiver() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  // Set under the same lock that `send` takes, so no block can be queued after the clear below.
  q_->receiver_gone = true;
  q_->blocks.clear();
}

std::optional<std::vector<float>> SampleReceiver::recv() {
  std::unique_lock lk(q_->mu);
  // The predicate covers wake-ups without cause and a sender that left before the wait began.
  q_->cv.wait(lk, [&] { return !q_->blocks.empty() || q_->sender_gone; });
  // Blocks are tested before `sender_gone` has any effect, so whatever was queued before the close
  // is still delivered, in order.
  if (q_->blocks.empty()) return std::nullopt;
  auto b = std::move(q_->blocks.front());
  q_->blocks.pop_front();
  return b;
}

std::pair<SampleSender, SampleReceiver> make_sample_channel() {
  auto q = std::make_shared<detail::SampleQueue>();
  return {SampleSender(q), SampleReceiver(q)};
}

// ---- capture callbacks -------------------------------------------------------

namespace {
// Converts sample by sample with `conv`, then averages the channels. Mono blocks are moved
// straight into the queue, which saves the copy that `downmix_to_mono` would make.
template <class T, class Conv>
void convert_and_send(const SampleSender& tx, uint16_t channels, std::span<const T> data, Conv conv) {
  std::vector<float> f(data.size());
  for (size_t i = 0; i < data.size(); ++i) f[i] = conv(data[i]);
  if (channels <= 1) {
    tx.send(std::move(f));
    return;
  }
  tx.send(downmix_to_mono(f, channels));
}
}  // namespace

void on_input_i16(const SampleSender& tx, uint16_t channels, std::span<const int16_t> data) {
  convert_and_send(tx, channels, data, i16_to_f32);
}

void on_input_u16(const SampleSender& tx, uint16_t channels, std::span<const uint16_t> data) {
  // The midpoint 32768 becomes 0.0, 0 becomes -1.0, and 65535 ends just under 1.0.
  convert_and_send(tx, channels, data, u16_to_f32);
}

void on_input_f32(const SampleSender& tx, uint16_t channels, std::span<const float> data) {
  tx.send(downmix_to_mono(data, channels));
}

// Only logs; the stream and the worker are left as they are.
void on_stream_error(const std::string& error) { QUILL_LOG_WARN(kTarget, "audio stream error: {}", error); }

// ---- chunks and level ----------------------------------------------------------

void ChunkBuffer::append(std::span<const float> block) {
  // Drop what has been handed out before growing.
  if (head_ > 0 && head_ >= buf_.size() / 2) {
    // Compacting only once at least half the buffer is consumed keeps the cost low: the samples
    // moved to the front never outnumber those removed. With 4800 of 5000 consumed, 200 are moved.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), block.begin(), block.end());
}

bool ChunkBuffer::next(std::vector<float>& frame) {
  // A chunk size of 0 must give false, or the worker's inner loop would receive empty frames
  // forever.
  if (chunk_ == 0 || held() < chunk_) return false;
  auto first = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
  frame.assign(first, first + static_cast<std::ptrdiff_t>(chunk_));
  // Only the read position advances; the storage is reclaimed later by `append` or `take_rest`.
  head_ += chunk_;
  return true;
}

std::vector<float> ChunkBuffer::take_rest() {
  std::vector<float> rest(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
  buf_.clear();
  head_ = 0;
  return rest;
}

float chunk_rms(std::span<const float> chunk) {
  // NaN rather than 0, to avoid dividing by zero; `check_level` relies on NaN failing its
  // comparison.
  if (chunk.empty()) return std::nanf("");
  float sum = 0.0f;
  for (float x : chunk) sum += x * x;
  return std::sqrt(sum / static_cast<float>(chunk.size()));
}

void check_level(std::span<const float> chunk, LevelState& state, const EmitEvent& emit) {
  const float rms = chunk_rms(chunk);
  if (rms >= kLevelThreshold) {  // false for NaN: counts as silence
    if (!state.signal_seen) {
      // Latches for good: after the first loud chunk, later silence is neither counted nor
      // reported.
      state.signal_seen = true;
      state.silent_chunks = 0;
      // "recording" only takes back an earlier "no-signal"; if there was none, nothing is sent.
      if (state.no_signal_sent) send_status(emit, {{"phase", "recording"}});
    }
    return;
  }
  if (state.signal_seen) return;
  state.silent_chunks += 1;
  // Twenty chunks of a tenth of a second make 2 seconds. The flag keeps the event and the warning
  // from repeating while the silence goes on.
  if (state.silent_chunks >= kSilentChunksBeforeNoSignal && !state.no_signal_sent) {
    state.no_signal_sent = true;
    send_status(emit, {{"phase", "no-signal"}, {"message", "未检测到声音 — 检查麦克风/权限"}});
    QUILL_LOG_WARN(kEngineTarget, "mic silence > 2s, emitted no-signal");
  }
}

// ---- resampler -------------------------------------------------------------------

namespace {
// Half the filter length, 128 samples; signed because the input positions it is combined with can
// be negative.
constexpr int64_t kHalf = static_cast<int64_t>(SincResampler::kSincLen / 2);

// Nearly 0 at both ends (0.00006 at u = 0) and 1 in the middle (u = 0.5), so the cut-off sinc
// fades out smoothly.
double blackman_harris(double u) {  // u in [0, 1]
  constexpr double pi = std::numbers::pi;
  return 0.35875 - 0.48829 * std::cos(2 * pi * u) + 0.14128 * std::cos(4 * pi * u) -
         0.01168 * std::cos(6 * pi * u);
}

double sinc(double x) {
  // The limit at 0, where the formula would be 0/0; the table reaches it at k = 127, j = 0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Dot product of `n` samples with `n` taps, in eight independent sums so the
// compiler can keep them in vector registers.
float dot(const float* a, const float* b, size_t n) {
  float s[8] = {};
  // Reads in steps of eight, so `n` must be a multiple of 8; the callers pass 256.
  for (size_t i = 0; i < n; i += 8)
    for (size_t l = 0; l < 8; ++l) s[l] += a[i + l] * b[i + l];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}
}  // namespace

Result<SincResampler> SincResampler::make(double ratio, double max_relative_ratio, size_t chunk, size_t channels) {
  if (!std::isfinite(ratio) || ratio <= 0.0) return fail(fmt::format("invalid resample ratio {}", ratio));
  if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0)
    return fail(fmt::format("invalid largest relative ratio {}", max_relative_ratio));
  if (chunk == 0) return fail("input chunk of 0 samples");
  if (channels != 1) return fail(fmt::format("{} channels (only 1 is supported)", channels));

  SincResampler r;
  r.chunk_ = chunk;
  r.step_ = 1.0 / ratio;
  // Relative to the input's Nyquist frequency. From 48 kHz to 16 kHz the ratio is 1/3, giving
  // about 0.317 of 24 kHz, or 7.6 kHz, which stays below the output's 8 kHz limit and so prevents
  // aliasing.
  r.cutoff_ = ratio >= 1.0 ? 0.95 : 0.95 * ratio;
  // Row j holds the taps for an output time j/256 of a sample past an input
  // sample: tap k weighs input sample floor(t) - 127 + k, at distance
  // x = 127 - k + j/256 from the output time.
  r.table_.resize(kOversampling * kSincLen);
  for (size_t j = 0; j < kOversampling; ++j) {
    for (size_t k = 0; k < kSincLen; ++k) {
      const double x = static_cast<double>(kHalf - 1) - static_cast<double>(k) +
                       static_cast<double>(j) / static_cast<double>(kOversampling);
      // x runs from -128 to just under 128, so the window argument stays in [0, 1).
      const double w = blackman_harris((x + static_cast<double>(kHalf)) / static_cast<double>(kSincLen));
      r.table_[j * kSincLen + k] = static_cast<float>(r.cutoff_ * sinc(r.cutoff_ * x) * w * w);
    }
  }
  // Unity gain at 0 Hz.
  double sum = 0.0;
  // Only row 0 is summed, and all rows are divided by that one value, so the phases keep their
  // relation to each other.
  for (size_t k = 0; k < kSincLen; ++k) sum += r.table_[k];
  for (float& v : r.table_) v = static_cast<float>(v / sum);
  // History of zeros before the first sample.
  r.buf_start_ = -static_cast<int64_t>(kSincLen);
  // With these zeros the first outputs have a full set of taps to read before any real input lies
  // behind them.
  r.buf_.assign(kSincLen, 0.0f);
  r.buf_.reserve(kSincLen + 2 * chunk + 2);
  return r;
}

float SincResampler::interpolate(const float* base, double frac) const {
  const double pos = frac * static_cast<double>(kOversampling);
  // Splits the fraction into a table row and a remainder: 0.3 gives 76.8, so row 76 is blended
  // with 80% of the way to row 77.
  size_t j = static_cast<size_t>(pos);
  // A fraction can round up to 1.0; the clamp then gives row 255 with `a` = 1, which is exactly
  // the first phase one sample later.
  if (j >= kOversampling) j = kOversampling - 1;
  const float a = static_cast<float>(pos - static_cast<double>(j));
  const float d0 = dot(base, &table_[j * kSincLen], kSincLen);
  // The phase after the last one is the first phase one sample later.
  const float d1 = j + 1 < kOversampling ? dot(base, &table_[(j + 1) * kSincLen], kSincLen)
                                         : dot(base + 1, table_.data(), kSincLen);
  return d0 + a * (d1 - d0);
}

Status SincResampler::process(std::span<const float> in, std::vector<float>& out) {
  // Checked before any state changes, so a refused call leaves the stream position intact.
  if (in.size() != chunk_) return fail(fmt::format("expected {} input samples, got {}", chunk_, in.size()));
  buf_.insert(buf_.end(), in.begin(), in.end());
  total_in_ += static_cast<int64_t>(in.size());
  for (;;) {
    // Output sample m stands for input time m * step - 128.
    const double t = static_cast<double>(produced_) * step_ - static_cast<double>(kHalf);
    // Rounds down rather than toward zero, since t starts at -128 and the fraction passed to
    // `interpolate` must not be negative.
    const double fl = std::floor(t);
    const int64_t first = static_cast<int64_t>(fl) - (kHalf - 1);
    // Taps reach input first .. first + 255, and one more for the last phase.
    if (first + static_cast<int64_t>(kSincLen) >= total_in_) break;
    // `first` is an absolute input index and `buf_start_` turns it into an offset: the first
    // output has first = -255 and reads from offset 1. With 4800 samples at 48 kHz, outputs 0 to
    // 1599 fit and number 1600 waits for the next call.
    out.push_back(interpolate(&buf_[static_cast<size_t>(first - buf_start_)], t - fl));
    ++produced_;
  }
  // Keep the history the next output needs.
  const double t = static_cast<double>(produced_) * step_ - static_cast<double>(kHalf);
  const int64_t keep_from = static_cast<int64_t>(std::floor(t)) - (kHalf - 1);
  if (keep_from > buf_start_) {
    // Limited to what is held, because a large step can put the next output's first tap beyond the
    // input received so far.
    const auto drop = std::min<int64_t>(keep_from - buf_start_, static_cast<int64_t>(buf_.size()));
    buf_.erase(buf_.begin(), buf_.begin() + drop);
    buf_start_ += drop;
  }
  return {};
}

// ---- worker ----------------------------------------------------------------------

void audio_worker(SampleReceiver rx, uint32_t rate, std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level) {
  // Rounds down, so 11025 Hz gives chunks of 1102 samples.
  const size_t chunk = rate / 10;
  if (chunk == 0) {
    QUILL_LOG_ERROR(kTarget, "audio worker: sample rate {} Hz gives no chunk; worker exits", rate);
    return;
  }
  std::optional<SincResampler> resampler;
  if (rate != kTargetRate) {
    // The ratio stays fixed here; 2.0 merely satisfies the check in `make`.
    auto r = SincResampler::make(static_cast<double>(kTargetRate) / static_cast<double>(rate), 2.0, chunk, 1);
    if (!r) {
      QUILL_LOG_ERROR(kTarget, "resampler init failed: {}; worker exits", r.error());
      return;
    }
    resampler = std::move(*r);
  }

  ChunkBuffer pending(chunk);
  std::vector<float> frame;
  std::vector<float> out;
  out.reserve(chunk);
  while (auto block = rx.recv()) {
    pending.append(*block);
    while (pending.next(frame)) {
      // Measured at the device's rate, before resampling, so the level does not depend on the
      // filter's delay.
      check_level(frame, level, emit);
      if (!resampler) {
        asr->feed(frame);
        continue;
      }
      out.clear();
      if (auto s = resampler->process(frame, out); !s) {
        QUILL_LOG_WARN(kTarget, "resample: {}", s.error());
        continue;
      }
      asr->feed(out);
    }
  }

  std::vector<float> tail = pending.take_rest();
  if (tail.empty()) return;
  const size_t n = tail.size();
  if (!resampler) {
    asr->feed(tail);
  } else {
    // `process` accepts only whole chunks, so the tail is padded with silence. The recogniser then
    // gets a full chunk's output even for a short tail: about 1600 samples for 1000 left over at
    // 48 kHz.
    tail.resize(chunk, 0.0f);
    out.clear();
    if (auto s = resampler->process(tail, out); !s)
      QUILL_LOG_WARN(kTarget, "resample tail: {}", s.error());
    else
      asr->feed(out);
  }
  QUILL_LOG_DEBUG(kTarget, "audio worker flushed tail: {}/{}", n, chunk);
}

// ---- recorder --------------------------------------------------------------------

Recorder::Recorder(std::unique_ptr<platform::InputStream> s, std::thread w) : stream(std::move(s)), worker(std::move(w)) {}

Recorder::~Recorder() {
  stream.reset();  // stops the callbacks, which closes the worker's channel
  // Destroying a joinable std::thread would terminate the process. Detaching is possible because
  // the worker owns its receiver, recogniser and callback and does not refer to this object.
  if (worker && worker->joinable()) worker->detach();
}

// Uses `new` because std::make_shared cannot reach the private constructor.
std::shared_ptr<Recorder> Recorder::device_lost() { return std::shared_ptr<Recorder>(new Recorder()); }

Result<std::shared_ptr<Recorder>> start_input_stream(std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level,
                                                     platform::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return fail(std::move(device.error()).context("no default input device"));
  // The lookup can succeed and still hold no device, which is reported separately from a failed
  // lookup.
  if (!*device) return fail("no default input device");
  auto& dev = **device;

  const std::string name = dev.name().value_or("<unknown>");
  auto config = dev.default_input_config();
  if (!config) return fail(std::move(config.error()).context("default config"));
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  QUILL_LOG_INFO(kTarget, "recording from \"{}\" {}Hz {}ch fmt={}", name, rate, channels,
              platform::sample_format_name(config->format));
  // Tested after the log line, so a refused device still leaves its name and format in the log.
  // Passing it means chunks of at least 800 samples.
  if (rate < kMinDeviceRate) return fail(fmt::format("unsupported sample rate: {} Hz", rate));

  auto [tx, rx] = make_sample_channel();
  // SampleSender cannot be copied; holding it through a shared_ptr lets the callback be copied,
  // and the channel closes when the last copy goes.
  auto sender = std::make_shared<SampleSender>(std::move(tx));
  platform::DataCallback data;
  switch (config->format) {
    case platform::SampleFormat::I16:
      data = platform::I16Callback(
          [sender, channels](std::span<const int16_t> d) { on_input_i16(*sender, channels, d); });
      break;
    case platform::SampleFormat::U16:
      data = platform::U16Callback(
          [sender, channels](std::span<const uint16_t> d) { on_input_u16(*sender, channels, d); });
      break;
    case platform::SampleFormat::F32:
      data = platform::F32Callback([sender, channels](std::span<const float> d) { on_input_f32(*sender, channels, d); });
      break;
    default:
      return fail(fmt::format("unsupported sample format: {}", platform::sample_format_name(config->format)));
  }
  sender.reset();  // the stream's callback holds the only sender from here on

  auto stream = dev.build_input_stream(*config, std::move(data), on_stream_error);
  if (!stream) return fail(std::move(stream.error()));
  // Capture starts before the worker exists; blocks arriving meanwhile wait in the channel.
  if (auto s = (*stream)->start(); !s) return fail(std::move(s.error()).context("start input stream"));

  std::thread worker;
  try {
    worker = std::thread([rx = std::move(rx), rate, asr = std::move(asr), emit = std::move(emit), level]() mutable {
      // An exception leaving a thread's function would terminate the process. After a failure the
      // receiver is destroyed, so later blocks are dropped by `send`.
      try {
        audio_worker(std::move(rx), rate, std::move(asr), std::move(emit), level);
      } catch (const std::exception& e) {
        QUILL_LOG_ERROR(kTarget, "audio worker failed: {}", e.what());
      } catch (...) {
        QUILL_LOG_ERROR(kTarget, "audio worker failed");
      }
    });
  } catch (const std::system_error& e) {
    // Returning destroys the local `stream`, so the device does not stay open without a worker.
    return fail(Error(e.what()).context("spawn audio worker"));
  }
  return std::make_shared<Recorder>(std::move(*stream), std::move(worker));
}

Result<std::shared_ptr<Recorder>> start_input_stream(std::shared_ptr<Asr> asr, EmitEvent emit, LevelState level) {
  return start_input_stream(std::move(asr), std::move(emit), level, platform::default_audio_host());
}

void stop_recorder(Recorder& rec) {
  // Must come before the join: the worker waits in `recv` until the sender is gone, so the reverse
  // order would block forever.
  rec.stream.reset();
  if (rec.worker) {
    // Must not run on the worker thread itself, which cannot join itself. Clearing `worker`
    // afterwards makes a second call do nothing and leaves the destructor nothing to detach.
    if (rec.worker->joinable()) rec.worker->join();
    rec.worker.reset();
  }
}

}  // namespace quill

// The capture sample path for a 48 kHz stereo device: down-mix to mono,
// chunks of 100 ms, level check and resampling to 16 kHz, as a multiple of
// real time ("x_realtime"). The same input through libsamplerate's best
// sinc converter in place of our resampler gives the comparison.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kChunk = kRate / 10;
constexpr size_t kBlockFrames = 480;  // 10 ms per capture callback
constexpr double kSeconds = 10.0;

// 10 s of speech-like stereo: two tones and a little noise, interleaved.
const std::vector<float>& input() {
  static const std::vector<float> v = [] {
    const size_t frames = static_cast<size_t>(kSeconds * kRate);
    std::vector<float> out(frames * 2);
    uint32_t rng_state = 1;
    for (size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      rng_state = rng_state * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(rng_state >> 8) / (1 << 24) - 0.5) * 0.01;
      out[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + noise);
      out[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 1300 * t) + noise);
    }
    return out;
  }();
  return v;
}

// Runs the capture side and the worker's chunking and level check, handing
// each chunk to `resample`, which returns the number of 16 kHz samples made.
template <class Resample>
size_t run_path(Resample&& resample) {
  const auto& in = input();
  quill::ChunkBuffer pending(kChunk);
  quill::LevelState level;
  quill::EmitEvent emit;  // no pages
  std::vector<float> frame;
  size_t produced = 0;
  for (size_t i = 0; i < in.size(); i += kBlockFrames * 2) {
    auto block = quill::downmix_to_mono(std::span<const float>(in).subspan(i, kBlockFrames * 2), 2);
    pending.append(block);
    while (pending.next(frame)) {
      quill::check_level(frame, level, emit);
      produced += resample(frame);
    }
  }
  return produced;
}

void report(benchmark::State& state, size_t produced) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["out_samples"] = static_cast<double>(produced);
}

void BM_SamplePath48kStereoTo16k(benchmark::State& state) {
  size_t produced = 0;
  for (auto _ : state) {
    auto r = quill::SincResampler::make(16000.0 / kRate, 2.0, kChunk, 1);
    std::vector<float> out;
    produced = run_path([&](const std::vector<float>& frame) {
      out.clear();
      (void)r->process(frame, out);
      benchmark::DoNotOptimize(out.data());
      return out.size();
    });
  }
  report(state, produced);
}
BENCHMARK(BM_SamplePath48kStereoTo16k)->Unit(benchmark::kMillisecond);

void BM_SamplePath48kStereoTo16kLibsamplerateBest(benchmark::State& state) {
  size_t produced = 0;
  for (auto _ : state) {
    int err = 0;
    SRC_STATE* src = src_new(SRC_SINC_BEST_QUALITY, 1, &err);
    if (!src) {
      state.SkipWithError(src_strerror(err));
      return;
    }
    std::vector<float> out(kChunk);
    produced = run_path([&](const std::vector<float>& frame) {
      SRC_DATA d{};
      d.data_in = frame.data();
      d.input_frames = static_cast<long>(frame.size());
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      d.src_ratio = 16000.0 / kRate;
      src_process(src, &d);
      benchmark::DoNotOptimize(out.data());
      return static_cast<size_t>(d.output_frames_gen);
    });
    src_delete(src);
  }
  report(state, produced);
}
BENCHMARK(BM_SamplePath48kStereoTo16kLibsamplerateBest)->Unit(benchmark::kMillisecond);

}  // namespace

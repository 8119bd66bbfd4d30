// The local recogniser with the tiny test model: what our wrapper adds to
// the library's own work. Real-time factor of feeding (decoding while the
// audio arrives) and the time from `finish` to the final text, each next to
// the same work done on the library directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "asr/sherpa.h"

namespace {

constexpr size_t kChunk = 1600;
constexpr double kSeconds = 10.0;
const std::filesystem::path kModel = std::filesystem::path(QUILL_SOURCE_DIR) / "tests/data/tiny-paraformer";

// Alternating seconds of a low and a high tone, so that tokens keep firing.
const std::vector<float>& speech() {
  static const std::vector<float> s = [] {
    std::vector<float> v(static_cast<size_t>(kSeconds * 16000));
    for (size_t i = 0; i < v.size(); ++i) {
      double hz = (i / 16000) % 2 ? 5000.0 : 300.0;
      v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
    }
    return v;
  }();
  return s;
}

quill::Runtime& runtime() {
  static auto rt = std::move(*quill::Runtime::build(2));
  return *rt;
}

template <class Feed>
void feed_all(Feed&& feed) {
  std::span<const float> s = speech();
  for (size_t i = 0; i < s.size(); i += kChunk) feed(s.subspan(i, std::min(kChunk, s.size() - i)));
}

void set_rtf(benchmark::State& state) {
  // Seconds of work per second of audio, and its inverse.
  state.counters["rtf"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The audio worker's path: `feed` in 100 ms chunks.
void BM_SherpaFeedDecode(benchmark::State& state) {
  auto asr = *quill::SherpaAsr::create(kModel);
  for (auto _ : state) {
    (void)asr->begin();
    feed_all([&](std::span<const float> c) { asr->feed(c); });
  }
  set_rtf(state);
}
BENCHMARK(BM_SherpaFeedDecode)->Unit(benchmark::kMillisecond);

// The same samples fed to a library stream directly.
void BM_LibraryFeedDecode(benchmark::State& state) {
  auto rec = *quill::sherpa_load_recognizer(kModel);
  for (auto _ : state) {
    auto stream = quill::sherpa_new_stream(rec);
    feed_all([&](std::span<const float> c) { quill::sherpa_feed_stream(rec, stream, c); });
  }
  set_rtf(state);
}
BENCHMARK(BM_LibraryFeedDecode)->Unit(benchmark::kMillisecond);

// From `finish` (called from outside the runtime, as the release pipeline's
// task would be) to the final text: the hop to the blocking pool, half a
// second of silence, the last decode and the result.
void BM_SherpaFinishToText(benchmark::State& state) {
  auto asr = *quill::SherpaAsr::create(kModel);
  std::span<const float> second = std::span<const float>(speech()).first(16000);
  for (auto _ : state) {
    (void)asr->begin();
    for (size_t i = 0; i < second.size(); i += kChunk) asr->feed(second.subspan(i, kChunk));
    auto t0 = std::chrono::steady_clock::now();
    auto text = quill::asio::co_spawn(runtime().executor(), asr->finish(runtime()), quill::asio::use_future).get();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SherpaFinishToText)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same last decode run on the calling thread, without the runtime.
void BM_LibraryFinalDecode(benchmark::State& state) {
  auto rec = *quill::sherpa_load_recognizer(kModel);
  std::span<const float> second = std::span<const float>(speech()).first(16000);
  for (auto _ : state) {
    auto stream = quill::sherpa_new_stream(rec);
    for (size_t i = 0; i < second.size(); i += kChunk) quill::sherpa_feed_stream(rec, stream, second.subspan(i, kChunk));
    auto t0 = std::chrono::steady_clock::now();
    auto text = quill::sherpa_final_decode(std::move(stream), rec);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LibraryFinalDecode)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What the partial poller pays every 150 ms: the result JSON read and parsed.
void BM_SherpaPartial(benchmark::State& state) {
  auto asr = *quill::SherpaAsr::create(kModel);
  (void)asr->begin();
  feed_all([&](std::span<const float> c) { asr->feed(c); });
  for (auto _ : state) benchmark::DoNotOptimize(asr->partial());
}
BENCHMARK(BM_SherpaPartial)->Unit(benchmark::kMicrosecond);

}  // namespace

// The cloud recogniser's per-chunk work: turning 100 ms of float samples into
// 16-bit PCM (what `feed` does on the capture path before queueing) and
// compressing a chunk into its frame (what the stream task does per chunk),
// and the whole of `feed` with a live stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "asr/volcano.h"
#include "asr/volcano_codec.h"
#include "auth.h"
#include "fakes/fake_service.h"

namespace {

constexpr size_t kChunk = 1600;  // 100 ms at 16 kHz

std::vector<float> tone_chunk() {
  std::vector<float> v(kChunk);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0) +
                              0.05 * std::sin(2 * M_PI * 3100.0 * static_cast<double>(i) / 16000.0));
  return v;
}

void BM_Pcm16Chunk(benchmark::State& state) {
  auto chunk = tone_chunk();
  for (auto _ : state) benchmark::DoNotOptimize(quill::volcano::pcm16_from_samples(chunk));
}
BENCHMARK(BM_Pcm16Chunk);

void BM_EncodeFrameChunk(benchmark::State& state) {
  auto pcm = quill::volcano::pcm16_from_samples(tone_chunk());
  std::int32_t seq = 2;
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = quill::volcano::encode_frame(quill::volcano::kAudioOnlyRequest, quill::volcano::kFlagSequence, pcm, seq++);
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFrameChunk);

// `feed` on the capture path with a live stream to the fake service: the
// conversion, the try of the session lock and the queueing of one chunk.
// Every 200 chunks the stream is finished and a new one begun (outside the
// timing), so the queue stays as short as in a dictation.
void BM_VolcanoFeedChunk(benchmark::State& state) {
  quill::test::FakeService svc;
  quill::HttpClientOptions o;
  o.extra_ca_file = svc.ca_file();
  auto http = quill::HttpClient::build(o);
  auto runtime = quill::Runtime::build(2);
  if (!http || !runtime) {
    state.SkipWithError("no HTTP client or runtime");
    return;
  }
  auto& rt = **runtime;
  quill::VolcanoAsr asr(std::make_shared<quill::AuthClient>(svc.base_url(), *http,
                                                            quill::AuthSession{"bench-token", "openid", "bench", ""}));
  auto finish = [&] { return quill::asio::co_spawn(rt.executor(), asr.finish(rt), quill::asio::use_future).get(); };
  auto chunk = tone_chunk();
  (void)asr.begin();
  int fed = 0;
  for (auto _ : state) {
    asr.feed(chunk);
    if (++fed % 200 == 0) {
      state.PauseTiming();
      if (!finish()) state.SkipWithError("the stream failed");
      (void)asr.begin();
      state.ResumeTiming();
    }
  }
  (void)finish();
}
BENCHMARK(BM_VolcanoFeedChunk);

}  // namespace

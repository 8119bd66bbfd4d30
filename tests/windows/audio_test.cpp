// WASAPI capture: the mix-format rules, and a real capture from the default
// microphone when the test desktop provides one (QUILL_TEST_MIC=1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio_source.h"
#include "platform/wake_pipe.h"
#include "platform/windows/wave_format.h"

namespace quill::platform {
namespace {

using namespace std::chrono_literals;
using win::WaveFormatFields;

TEST(WaveFormat, MixFormatsMapToSampleFormats) {
  struct Case {
    WaveFormatFields f;
    SampleFormat want;
  };
  const Case cases[] = {
      {{win::kWaveFormatFloat, 2, 48000, 32, 0}, SampleFormat::F32},
      {{win::kWaveFormatFloat, 1, 44100, 64, 0}, SampleFormat::F64},
      {{win::kWaveFormatPcm, 1, 16000, 16, 0}, SampleFormat::I16},
      {{win::kWaveFormatPcm, 2, 44100, 8, 0}, SampleFormat::U8},
      {{win::kWaveFormatPcm, 2, 48000, 24, 0}, SampleFormat::I24},
      {{win::kWaveFormatExtensible, 2, 48000, 32, 22, win::kWaveFormatFloat, true}, SampleFormat::F32},
      {{win::kWaveFormatExtensible, 4, 96000, 32, 22, win::kWaveFormatPcm, true}, SampleFormat::I32},
      {{win::kWaveFormatExtensible, 1, 16000, 16, 22, win::kWaveFormatPcm, true}, SampleFormat::I16},
  };
  for (const auto& c : cases) {
    auto r = win::input_config_of(c.f);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->format, c.want) << sample_format_name(c.want);
    EXPECT_EQ(r->sample_rate, c.f.rate);
    EXPECT_EQ(r->channels, c.f.channels);
  }
}

TEST(WaveFormat, UnknownFormatsAreErrors) {
  const WaveFormatFields bad[] = {
      {0x0055, 2, 44100, 16, 0},                                        // MP3
      {win::kWaveFormatFloat, 2, 48000, 16, 0},                         // no 16-bit float
      {win::kWaveFormatPcm, 2, 48000, 12, 0},                           // odd container
      {win::kWaveFormatExtensible, 2, 48000, 32, 22, 3, false},         // a vendor's sub-format
      {win::kWaveFormatExtensible, 2, 48000, 32, 0, 3, true},           // extension missing
      {win::kWaveFormatPcm, 0, 48000, 16, 0},                           // no channels
  };
  for (const auto& f : bad) EXPECT_FALSE(win::input_config_of(f)) << f.tag << " " << f.bits;
}

TEST(WasapiCapture, DefaultMicrophoneDeliversSamplesUntilTheStreamIsGone) {
  if (!std::getenv("QUILL_TEST_MIC")) GTEST_SKIP() << "no test microphone on this desktop";
  auto dev = default_audio_host().default_input_device();
  ASSERT_TRUE(dev) << dev.error().chain();
  ASSERT_TRUE(*dev) << "no default capture device";
  auto name = (*dev)->name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  auto cfg = (*dev)->default_input_config();
  ASSERT_TRUE(cfg) << cfg.error().chain();
  ASSERT_TRUE(cfg->format == SampleFormat::F32 || cfg->format == SampleFormat::I16) << sample_format_name(cfg->format);

  auto blocks = std::make_shared<std::atomic<int>>(0);
  auto samples = std::make_shared<std::atomic<size_t>>(0);
  auto uneven = std::make_shared<std::atomic<bool>>(false);
  auto count = [=, ch = cfg->channels](size_t n) {
    ++*blocks;
    *samples += n;
    if (n % ch) *uneven = true;
  };
  DataCallback data;
  if (cfg->format == SampleFormat::F32)
    data = F32Callback([count](std::span<const float> s) { count(s.size()); });
  else
    data = I16Callback([count](std::span<const int16_t> s) { count(s.size()); });
  std::atomic<int> errors{0};
  // A configuration other than the mix format is refused.
  InputConfig other = *cfg;
  other.sample_rate += 1;
  EXPECT_FALSE((*dev)->build_input_stream(other, data, {}));

  // Only the stream holds the callback from here on.
  std::weak_ptr<std::atomic<int>> held = blocks;
  auto stream = (*dev)->build_input_stream(*cfg, std::move(data), [&](const std::string&) { ++errors; });
  ASSERT_TRUE(stream) << stream.error().chain();
  ASSERT_TRUE((*stream)->start());
  auto end = std::chrono::steady_clock::now() + 5s;
  while (*samples < cfg->sample_rate / 10 * cfg->channels && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(*samples, cfg->sample_rate / 10 * cfg->channels);  // 100 ms of audio
  EXPECT_FALSE(*uneven);
  stream->reset();
  int after = *blocks;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*blocks, after);  // nothing runs once the stream is gone
  EXPECT_EQ(held.use_count(), 2);  // the test and `count`: the stream's callback has been destroyed
  EXPECT_EQ(errors, 0);
}

TEST(WasapiDevices, WatchReportsReadyAndEndsOnTheShutdownSignal) {
  auto pipe = make_wake_pipe();
  ASSERT_TRUE(pipe);
  std::atomic<bool> ready{false};
  Status result = fail("not returned");
  std::thread watcher([&] {
    result = watch_audio_devices(
        pipe->receiver, [&] { ready = true; },
        [](DeviceChange) {});
  });
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!ready && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ready);
  // (wine 8 sends no endpoint notifications, so a switch of the default
  // microphone cannot be observed here.)
  pipe->sender.signal();
  watcher.join();
  EXPECT_TRUE(result) << result.error().chain();
}

}  // namespace
}  // namespace quill::platform

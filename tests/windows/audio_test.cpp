// WASAPI: the mix-format rules and the device watch (the capture itself is a
// desktop test: tests/windows/desktop/audio_capture_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/audio_source.h"
#include "platform/wake_pipe.h"
#include "platform/windows/wave_format.h"

namespace quill::platform {
namespace {

using namespace std::chrono_literals;
using win::WaveFormatFields;

// Checks how a WASAPI mix format is turned into a sample format, rate and channel count, and how
// the device watch starts and stops. The format tests are tables that need no audio device: an
// accepted row must keep its rate and channels, and a refused row must give an error. The watch
// test runs the watch on its own thread, waits for the ready callback and ends it through a wake
// pipe.
TEST(WaveFormat, MixFormatsMapToSampleFormats) {
  struct Case {
    WaveFormatFields f;
    SampleFormat want;
  };
  // An extensible format names its real type in the sub-format, so 32 bits become F32 or I32
  // depending on that field. 22 is the byte size of the extension.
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

TEST(WasapiDevices, WatchReportsReadyAndEndsOnTheShutdownSignal) {
  auto pipe = make_wake_pipe();
  ASSERT_TRUE(pipe);
  std::atomic<bool> ready{false};
  // Starts as a failure, so the last check passes only if the watch itself returned success.
  Status result = fail("not returned");
  std::thread watcher([&] {
    result = watch_audio_devices(
        pipe->receiver, [&] { ready = true; },
        [](DeviceChange) {});
  });
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!ready && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Not an ASSERT: leaving here would skip the signal and the join, and destroying a joinable
  // thread ends the process.
  EXPECT_TRUE(ready);
  // (wine 8 sends no endpoint notifications, so a switch of the default
  // microphone cannot be observed here.)
  pipe->sender.signal();
  // The watcher writes result without a lock, so it may be read only after the join.
  watcher.join();
  EXPECT_TRUE(result) << result.error().chain();
}

}  // namespace
}  // namespace quill::platform

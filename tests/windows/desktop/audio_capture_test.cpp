// WASAPI capture from the default microphone: the test desktop's runner
// (run.sh) makes a virtual microphone the default source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/audio_source.h"

namespace quill::platform {
namespace {

using namespace std::chrono_literals;

TEST(WasapiCapture, DefaultMicrophoneDeliversSamplesUntilTheStreamIsGone) {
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

}  // namespace
}  // namespace quill::platform

// The PulseAudio back end against the private sound server of
// scripts/with-desktop.sh, with virtual microphones fed through pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>

#include "audio.h"
#include "audio_notify.h"
#include "fakes/engine_probe.h"
#include "fakes/log_capture.h"
#include "fakes/recording_asr.h"

using namespace quill;

namespace {

#define REQUIRE_DESKTOP()                                                      \
  do {                                                                         \
    if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh"; \
  } while (0)

// Runs pactl with fixed arguments of the tests and returns its output.
std::string pactl(const std::vector<std::string>& args) {
  std::string cmd = "pactl";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << cmd << ": " << out;
  return out;
}

// A microphone of the sound server fed from a pipe: whatever is written to
// it is what the microphone hears. 32-bit float samples.
class VirtualMic {
 public:
  VirtualMic(const std::string& name, uint32_t rate, uint16_t channels) : channels_(channels) {
    path_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name + ".fifo";
    auto out = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + path_,
                      "format=float32le", "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                      "source_properties=device.description=" + name});
    module_ = out.substr(0, out.find('\n'));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path_;
  }
  ~VirtualMic() {
    if (fd_ >= 0) ::close(fd_);
    if (!module_.empty()) pactl({"unload-module", module_});
  }
  // Writes mono samples (copied to every channel).
  void write(const std::vector<float>& mono) {
    std::vector<float> frames;
    frames.reserve(mono.size() * channels_);
    for (float s : mono)
      for (uint16_t c = 0; c < channels_; ++c) frames.push_back(s);
    const char* p = reinterpret_cast<const char*>(frames.data());
    size_t left = frames.size() * sizeof(float);
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      ASSERT_GT(n, 0);
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  uint16_t channels_;
  std::string path_;
  std::string module_;
  int fd_ = -1;
};

std::vector<float> tone(double freq, double rate, size_t n, double amp = 0.3) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  return v;
}

TEST(AudioDesktop, MonitorIsNotAMicrophone) {
  REQUIRE_DESKTOP();
  pactl({"set-default-source", "mic_sink.monitor"});
  auto rec = start_input_stream(std::make_shared<test::RecordingAsr>(), nullptr, LevelState{});
  ASSERT_FALSE(rec);
  EXPECT_EQ(fmt::format("{:#}", rec.error()), "no default input device");
}

TEST(AudioDesktop, RecordingDeliversTheCapturedAudioAt16kHz) {
  REQUIRE_DESKTOP();
  auto& log = test::LogCapture::get();
  log.clear();
  VirtualMic mic("qt_mic_a", 48000, 2);
  pactl({"set-default-source", "qt_mic_a"});
  auto asr = std::make_shared<test::RecordingAsr>();
  test::EventLog events;
  auto rec = start_input_stream(asr, events.emitter(), LevelState{});
  ASSERT_TRUE(rec) << fmt::format("{:#}", rec.error());
  EXPECT_EQ(log.find("INFO quill_talk::audio: recording from \"qt_mic_a\" 48000Hz 2ch fmt=F32").size(), 1u);
  mic.write(tone(1000, 48000, 48000));  // 1 s
  ASSERT_TRUE(asr->wait_for_samples(16000, std::chrono::seconds(20)));
  stop_recorder(**rec);
  // One second in ten whole chunks: 16000 samples, no tail.
  EXPECT_EQ(asr->total(), 16000u);
  EXPECT_TRUE(events.events().empty());
  // The tone comes out at 1 kHz: count the rising zero crossings of 0.5 s.
  auto s = asr->samples();
  size_t start = 0;
  while (start < s.size() && std::abs(s[start]) < 0.1f) ++start;
  ASSERT_LT(start + 8000, s.size());
  int rising = 0;
  for (size_t i = start + 1; i < start + 8000; ++i) rising += s[i - 1] < 0 && s[i] >= 0;
  EXPECT_NEAR(rising, 500, 2);
}

TEST(AudioDesktop, SilenceGivesNoSignalOnceThenSpeechGivesRecording) {
  REQUIRE_DESKTOP();
  auto& log = test::LogCapture::get();
  log.clear();
  VirtualMic mic("qt_mic_quiet", 44100, 1);
  pactl({"set-default-source", "qt_mic_quiet"});
  auto asr = std::make_shared<test::RecordingAsr>();
  test::EventLog events;
  auto rec = start_input_stream(asr, events.emitter(), LevelState{});
  ASSERT_TRUE(rec) << fmt::format("{:#}", rec.error());
  mic.write(std::vector<float>(44100 * 3, 0.0f));  // 3 s of silence
  ASSERT_TRUE(asr->wait_for_samples(3 * 16000 - 2, std::chrono::seconds(20)));
  EXPECT_EQ(events.payloads(),
            std::vector<std::string>{R"({"message":"未检测到声音 — 检查麦克风/权限","phase":"no-signal"})"});
  mic.write(tone(440, 44100, 44100));
  ASSERT_TRUE(asr->wait_for_samples(4 * 16000 - 2, std::chrono::seconds(20)));
  stop_recorder(**rec);
  EXPECT_EQ(events.payloads().size(), 2u);
  EXPECT_EQ(events.payloads().back(), R"({"phase":"recording"})");
  EXPECT_EQ(log.find("WARN quill_talk::engine: mic silence > 2s, emitted no-signal").size(), 1u);
}

// Waits until `cond` holds, for at most 20 s.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The notifier thread and the watcher on an engine, as the setup hook
// starts them; the test keeps the notifier handle so that it can end both.
class DeviceFollowing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
    log.clear();
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt);
    engine = std::make_shared<Engine>(std::move(*rt), AppConfig{}, asr, nullptr);
    auto n = spawn_device_notifier();
    ASSERT_TRUE(n) << fmt::format("{:#}", n.error());
    ASSERT_TRUE(eventually([&] { return !log.find("audio device notifier registered (MTA)").empty(); }));
    handle = std::move(n->handle);
    watcher = asio::co_spawn(engine->runtime().io(),
                             watch_device_changes(engine, std::move(n->events), NotifierHandle(), events.emitter()),
                             asio::use_future);
  }
  void TearDown() override {
    if (!engine) return;
    std::shared_ptr<Recorder> left;
    with_recorder([&](std::shared_ptr<Recorder>& slot) { left = std::exchange(slot, nullptr); });
    if (left) stop_recorder(*left);
    // Dropping the notifier handle ends the notifier thread, which closes
    // the event channel and so ends the watcher.
    { auto gone = std::move(handle); }
    EXPECT_EQ(watcher.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(log.find("INFO quill_talk::audio_notify: audio device notifier unregistered").size(), 1u);
  }

  void with_recorder(const std::function<void(std::shared_ptr<Recorder>&)>& f) {
    asio::co_spawn(engine->runtime().io(), [&]() -> Task<void> {
      auto& cell = EngineProbe::recorder(*engine);
      auto g = co_await cell.lock();
      f(cell.get());
    }, asio::use_future).get();
  }
  // A recording on the default microphone, as the press handler leaves it.
  void start_recording() {
    auto rec = start_input_stream(asr, events.emitter(), LevelState{});
    ASSERT_TRUE(rec) << fmt::format("{:#}", rec.error());
    with_recorder([&](std::shared_ptr<Recorder>& slot) { slot = *rec; });
    asio::co_spawn(engine->runtime().io(), [&]() -> Task<void> {
      auto& cell = EngineProbe::phase(*engine);
      auto g = co_await cell.lock();
      cell.get() = Phase::Recording;
    }, asio::use_future).get();
  }

  test::LogCapture& log = test::LogCapture::get();
  std::shared_ptr<test::RecordingAsr> asr = std::make_shared<test::RecordingAsr>();
  test::EventLog events;
  std::shared_ptr<Engine> engine;
  NotifierHandle handle;
  std::future<void> watcher;
};

TEST_F(DeviceFollowing, SwitchingTheDefaultMicrophoneMovesTheRecording) {
  VirtualMic mic_a("qt_mic_first", 48000, 2);
  VirtualMic mic_b("qt_mic_second", 16000, 1);
  pactl({"set-default-source", "qt_mic_first"});
  // Devices coming while idle are only logged.
  ASSERT_TRUE(eventually([&] { return log.find("audio device event: CaptureStateChanged").size() >= 2; }));
  EXPECT_TRUE(events.events().empty());

  start_recording();
  mic_a.write(tone(1000, 48000, 48000));
  ASSERT_TRUE(asr->wait_for_samples(16000, std::chrono::seconds(20)));

  const size_t default_events = log.find("audio device event: DefaultCaptureChanged").size();
  pactl({"set-default-source", "qt_mic_second"});
  ASSERT_TRUE(eventually([&] { return !log.find("rebuilt recorder after device change").empty(); }));
  EXPECT_EQ(log.find("INFO quill_talk::engine: audio device event: DefaultCaptureChanged").size(), default_events + 1);
  EXPECT_EQ(events.payloads(), std::vector<std::string>{R"({"message":"已切换到新麦克风","phase":"recording"})"});
  EXPECT_EQ(log.find("recording from \"qt_mic_second\" 16000Hz 1ch fmt=F32").size(), 1u);

  // The samples continue from the new microphone into the same recogniser.
  mic_b.write(std::vector<float>(8000, 0.25f));
  ASSERT_TRUE(asr->wait_for_samples(16000 + 8000, std::chrono::seconds(20)));
  std::shared_ptr<Recorder> current;
  with_recorder([&](std::shared_ptr<Recorder>& slot) { current = std::exchange(slot, nullptr); });
  ASSERT_TRUE(current);
  stop_recorder(*current);
  auto s = asr->samples();
  ASSERT_EQ(s.size(), 16000u + 8000u);
  EXPECT_FLOAT_EQ(s.back(), 0.25f);
  // Nothing was heard twice or lost: the first 16000 are the tone.
  EXPECT_GT(chunk_rms(std::span<const float>(s).subspan(1000, 14000)), 0.2f);
}

TEST_F(DeviceFollowing, UnpluggingTheOnlyMicrophoneLosesTheDevice) {
  auto mic = std::make_unique<VirtualMic>("qt_mic_only", 48000, 1);
  pactl({"set-default-source", "qt_mic_only"});
  start_recording();
  mic->write(tone(1000, 48000, 4800 * 3));
  ASSERT_TRUE(asr->wait_for_samples(4800, std::chrono::seconds(20)));

  mic.reset();  // unplugged; the server falls back to the monitor of mic_sink
  ASSERT_TRUE(eventually([&] { return !events.events().empty(); }));
  ASSERT_TRUE(eventually([&] { return !log.find("WARN quill_talk::engine: rebuild recorder failed: no default input device").empty(); }));
  for (const auto& p : events.payloads())
    EXPECT_EQ(p, R"({"message":"录音设备失效 — 松开 PTT 后重试","phase":"device-lost"})");
  EXPECT_TRUE(log.find("rebuilt recorder after device change").empty());
  // The release finds the mark of the lost device.
  std::shared_ptr<Recorder> left;
  with_recorder([&](std::shared_ptr<Recorder>& slot) { left = slot; });
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->capturing());
  EXPECT_EQ(asr->total(), 4800u);
}

}  // namespace

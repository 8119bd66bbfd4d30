/*
 * Checks how device change events move a running recording to another microphone, and how the
 * notifier behaves without a sound server. The Watcher fixture runs the watcher task on a real
 * engine's runtime; tests put events into its channel and set the engine's phase and recorder
 * through their locked cells. Results are read from the fake host's counters, the recogniser, the
 * event log and the captured process log. The watcher works on other threads, so a test first
 * waits for a log line or page event that marks an event as handled, and only then checks the
 * state.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio_notify.h"
#include "fakes/engine_probe.h"
#include "fakes/fake_audio_host.h"
#include "fakes/log_capture.h"
#include "fakes/recording_asr.h"
#include "test_util.h"

using namespace quill;

namespace {

TEST(DeviceEvents, NamesAndMapping) {
  EXPECT_EQ(device_event_name(DeviceEvent::DefaultCaptureChanged), "DefaultCaptureChanged");
  EXPECT_EQ(device_event_name(DeviceEvent::CaptureStateChanged), "CaptureStateChanged");
  // The numbers are pinned as well as the names, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(DeviceEvent::DefaultCaptureChanged), 0);
  EXPECT_EQ(static_cast<int>(DeviceEvent::CaptureStateChanged), 1);
  EXPECT_EQ(to_device_event(platform::DeviceChange::DefaultSourceChanged), DeviceEvent::DefaultCaptureChanged);
  EXPECT_EQ(to_device_event(platform::DeviceChange::SourceAddedOrRemoved), DeviceEvent::CaptureStateChanged);
}

// An engine with a recording recogniser, the watcher running on its runtime
// and a fake capture facility.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log is shared by the whole test process; lines left by an earlier test would
    // satisfy lines_become too soon.
    test::LogCapture::get().clear();
    auto rt = Runtime::build(2);
    ASSERT_TRUE(rt);
    engine = std::make_shared<Engine>(std::move(*rt), AppConfig{}, asr, nullptr);
    auto [t, r] = Channel<DeviceEvent>::make();
    tx = t;
    done = asio::co_spawn(engine->runtime().io(),
                          watch_device_changes(engine, std::move(r), NotifierHandle(), events.emitter(), host),
                          asio::use_future);
  }
  // The order matters: closing the channel ends the watcher, and only after that wait is the
  // recorder taken out, so that no rebuild can store another one behind it.
  void TearDown() override {
    tx.close();
    if (done.valid()) done.wait_for(std::chrono::seconds(10));
    std::shared_ptr<Recorder> rec;
    run([&]() -> Task<void> {
      auto& cell = EngineProbe::recorder(*engine);
      auto g = co_await cell.lock();
      // Only the exchange happens under the cell's lock; the recorder is stopped later, on the
      // test's own thread.
      rec = std::exchange(cell.get(), nullptr);
    });
    if (rec) stop_recorder(*rec);
  }

  // Runs a task on the engine's runtime and waits for it.
  void run(std::function<Task<void>()> f) {
    // The blocking get() keeps `f` alive until the task ends, which a coroutine lambda needs
    // because it reaches its captures through the closure. Calling this from a runtime thread
    // would block that thread.
    asio::co_spawn(engine->runtime().io(), f(), asio::use_future).get();
  }
  void set_phase(Phase p) {
    run([&]() -> Task<void> {
      auto& cell = EngineProbe::phase(*engine);
      auto g = co_await cell.lock();
      cell.get() = p;
    });
  }
  std::shared_ptr<Recorder> recorder() {
    std::shared_ptr<Recorder> r;
    run([&]() -> Task<void> {
      auto& cell = EngineProbe::recorder(*engine);
      auto g = co_await cell.lock();
      r = cell.get();
    });
    return r;
  }
  void store_recorder(std::shared_ptr<Recorder> r) {
    run([&]() -> Task<void> {
      auto& cell = EngineProbe::recorder(*engine);
      auto g = co_await cell.lock();
      cell.get() = r;
    });
  }
  // Sends one event and waits until `handled` says the watcher is through with it.
  void send(DeviceEvent e, const std::function<bool()>& handled) {
    tx.send(e);
    // Polls up to 5000 times with 1 ms sleeps, so it gives up after 5 seconds or a little more.
    // The ASSERT below leaves only this helper; the calling test goes on after a failure.
    for (int i = 0; i < 5000 && !handled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(handled());
  }
  // `n` is the total since SetUp cleared the log, not the number of new lines, so repeated sends
  // must pass a rising count.
  std::function<bool()> lines_become(const std::string& text, size_t n) {
    return [text, n] { return test::LogCapture::get().find(text).size() >= n; };
  }
  std::function<bool()> events_become(size_t n) {
    return [this, n] { return events.events().size() >= n; };
  }
  void start_recording() {
    auto rec = start_input_stream(asr, events.emitter(), LevelState{}, host);
    ASSERT_TRUE(rec);
    // The recorder is stored before the phase changes, so the watcher never finds this recording
    // without its recorder.
    store_recorder(*rec);
    set_phase(Phase::Recording);
  }

  // Members are destroyed in reverse order, so the host and the event log, which the engine's
  // tasks use, outlive the engine.
  test::FakeAudioHost host;
  std::shared_ptr<test::RecordingAsr> asr = std::make_shared<test::RecordingAsr>();
  test::EventLog events;
  std::shared_ptr<Engine> engine;
  DeviceEventSender tx;
  std::future<void> done;
};

TEST_F(Watcher, EventWhileIdleIsOnlyLogged) {
  for (auto phase : {Phase::Idle, Phase::Polishing}) {
    set_phase(phase);
    // Both rounds log the same text: the idle round waits for the first line, the polishing round
    // for the second.
    send(DeviceEvent::CaptureStateChanged, lines_become("audio device event:", phase == Phase::Idle ? 1 : 2));
  }
  EXPECT_EQ(host.asked.load(), 0);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(test::LogCapture::get().find("INFO quill_talk::engine: audio device event: CaptureStateChanged").size(), 2u);
}

TEST_F(Watcher, EventWhileRecordingMovesTheRecordingToTheNewDevice) {
  start_recording();
  auto first = recorder();
  // These 4800 samples reach the recogniser as 1600, while the 16000 Hz mono device set next
  // passes its samples through one for one.
  std::vector<float> before(4800, 0.2f);
  ASSERT_TRUE(host.deliver<float>(before));
  host.device = test::FakeAudioHost::Device{.config = platform::InputConfig{16000, 1, platform::SampleFormat::I16}};

  send(DeviceEvent::DefaultCaptureChanged, lines_become("rebuilt recorder", 1));
  auto second = recorder();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->capturing()) << "the old recorder was stopped";
  EXPECT_EQ(host.released.load(), 1);
  EXPECT_TRUE(host.capturing());
  EXPECT_EQ(asr->total(), 1600u) << "the old worker fed everything before it was joined";

  // The new device continues the same stream; 3 s of silence stay quiet.
  std::vector<int16_t> after(1600, 0);
  // 30 blocks of 1600 samples are 48000, or 3 s at 16000 Hz, which brings the recogniser's total
  // to 49600.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(host.deliver<int16_t>(after));
  // Stopped before counting, so that the worker has fed everything and the total is final.
  stop_recorder(*second);
  EXPECT_EQ(asr->total(), 1600u + 30 * 1600u);
  EXPECT_EQ(events.payloads(), std::vector<std::string>{R"({"message":"已切换到新麦克风","phase":"recording"})"});
  EXPECT_EQ(test::LogCapture::get().find("INFO quill_talk::engine: rebuilt recorder after device change").size(), 1u);
}

TEST_F(Watcher, EveryEventRebuildsAgain) {
  start_recording();
  for (size_t i = 1; i <= 3; ++i) send(DeviceEvent::CaptureStateChanged, lines_become("rebuilt recorder", i));
  // One stream from the start plus three rebuilds makes four built; three are released, and the
  // last runs until TearDown.
  EXPECT_EQ(host.built.load(), 4);
  EXPECT_EQ(host.released.load(), 3);
  EXPECT_EQ(events.events().size(), 3u);
}

TEST_F(Watcher, FailedRebuildLeavesTheDeviceLostMarkAndALaterEventRetries) {
  start_recording();
  host.device.reset();  // the only microphone was unplugged
  send(DeviceEvent::CaptureStateChanged, events_become(1));
  // After a failed rebuild the cell still holds a recorder that no longer captures; an empty cell
  // would mean that no recording is there.
  auto lost = recorder();
  ASSERT_TRUE(lost) << "the release must be able to tell a lost device from no recording";
  EXPECT_FALSE(lost->capturing());
  EXPECT_FALSE(host.capturing());
  EXPECT_EQ(events.payloads(),
            std::vector<std::string>{R"({"message":"录音设备失效 — 松开 PTT 后重试","phase":"device-lost"})"});
  EXPECT_EQ(test::LogCapture::get()
                .find("WARN quill_talk::engine: rebuild recorder failed: no default input device")
                .size(),
            1u);

  host.device = test::FakeAudioHost::Device{};  // plugged back in
  // The phase is still Recording and the cell is not empty, so this event tries the rebuild again.
  send(DeviceEvent::CaptureStateChanged, lines_become("rebuilt recorder", 1));
  auto back = recorder();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->capturing());
  EXPECT_EQ(events.payloads().back(), R"({"message":"已切换到新麦克风","phase":"recording"})");
}

TEST_F(Watcher, EventDuringTheReleaseTailStartsNoCapture) {
  start_recording();
  // The release pipeline has taken the recorder out and waits out its tail.
  auto taken = recorder();
  // The phase stays Recording with an empty cell, so the phase alone must not be enough to start a
  // capture; the count of built streams stays at 1.
  store_recorder(nullptr);
  send(DeviceEvent::DefaultCaptureChanged, lines_become("recorder not rebuilt", 1));
  EXPECT_EQ(recorder(), nullptr);
  EXPECT_EQ(host.built.load(), 1);
  EXPECT_TRUE(events.events().empty());
  // The cell is empty, so TearDown would not find this recorder; the test has to stop it.
  stop_recorder(*taken);
}

TEST_F(Watcher, EndsWhenTheNotifierCloses) {
  // TearDown closes the channel again and waits on the same future, which stays valid because
  // wait_for does not consume it.
  tx.close();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(DeviceNotifier, WithoutASoundServerTheNotifierWarnsOnceKeepsTryingAndEndsOnShutdown) {
  test::LogCapture::get().clear();
  test::TempDir dir;
  test::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "no-such-socket").string());
  // The wait doubles from 1 ms to the limit of 4 ms, giving 1, 2, 4, 4, 4 and so on; hence one
  // line each for 1 and 2 below, and at least three for 4.
  auto n = spawn_device_notifier(ReconnectBackoff{std::chrono::milliseconds(1), std::chrono::milliseconds(4)});
  ASSERT_TRUE(n);
  auto rt = Runtime::build(1);
  ASSERT_TRUE(rt);
  // Started before the retries, so that a receive still pending after them shows the channel
  // stayed open.
  auto next = asio::co_spawn((*rt)->io(), n->events.recv(), asio::use_future);
  // Several attempts, growing up to the limit, with one warning for the whole outage.
  auto retries_at_limit = [] { return test::LogCapture::get().find("sound server retry in 4 ms").size(); };
  for (int i = 0; i < 2000 && retries_at_limit() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(retries_at_limit(), 3u);
  EXPECT_EQ(test::LogCapture::get().find("sound server retry in 1 ms").size(), 1u);
  EXPECT_EQ(test::LogCapture::get().find("sound server retry in 2 ms").size(), 1u);
  auto lines = test::LogCapture::get().find("WARN quill_talk::audio_notify: sound server unavailable; ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("connect to sound server: "), std::string::npos) << lines[0];
  // The channel stays open while it tries; dropping the handle ends it.
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  { auto gone = std::move(n->handle); }
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An empty value means the channel was closed, as opposed to a device event having arrived.
  EXPECT_EQ(next.get(), std::nullopt);
  EXPECT_EQ(test::LogCapture::get().find("INFO quill_talk::audio_notify: audio device notifier unregistered").size(), 1u);
}

}  // namespace

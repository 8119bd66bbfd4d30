/*
 * Drives the dictation engine through key presses and releases with a fake shell, microphone,
 * speech recogniser and clock. Presses enter through a channel that ptt_event_loop reads on the
 * engine's runtime; page events, overlay, tray and typing come out in one journal, which lets the
 * tests compare their order. Engine time stands still until a test advances the manual clock, so
 * the helpers first wait until the expected sleep is registered. The learning tests at the end
 * swap in the real polisher and learning run, which talk to a fake HTTP service. The StartEngine
 * tests build their own engine, without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_state.h"
#include "auth.h"
#include "audio_notify.h"
#include "engine.h"

#include <future>
#include <nlohmann/json.hpp>
#include "fakes/fake_app.h"
#include "fakes/engine_probe.h"
#include "fakes/fake_audio_host.h"
#include "fakes/fake_service.h"
#include "fakes/manual_clock.h"
#include "fakes/scripted_asr.h"
#include "stats.h"
#include "fakes/log_capture.h"
#include "test_util.h"
#include "tray.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

using test::ScriptedAsr;

// Reports the caret at a known place, so the overlay position and the logged anchor can be checked
// exactly.
class FixedCaret : public platform::CaretLocator {
 public:
  std::optional<CaretAnchor> anchor = CaretAnchor{300, 400, 420};
  std::optional<CaretAnchor> find_caret_anchor() override { return anchor; }
  std::optional<ScreenRect> foreground_window_rect() override { return std::nullopt; }
};

// The shell fake, with tray changes noted in the journal.
class JournalApp : public test::FakeApp {
 public:
  explicit JournalApp(std::shared_ptr<AppState> s) : state(std::move(s)) {}
  bool tray_exists(std::string_view) override {
    // Reads TRAY_STATE at the moment of the call. In the journal 1 appears once recording runs, 2
    // when polishing starts and 0 when the dictation has ended, which is why the helpers wait for
    // "tray 0".
    note(fmt::format("tray {}", static_cast<int>(state->TRAY_STATE.load())));
    return false;
  }
  std::shared_ptr<AppState> state;
};

// Owns the fakes and one engine per test, with its event loop running. The std::function members
// and polish_result are looked up when the engine calls into the environment, so a test can
// replace them after SetUp.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is reached through a shared reference, so lines of earlier tests must go before
    // this test counts its own.
    logs.clear();
    app = std::make_shared<JournalApp>(state);
    app->monitors = {{0, 0, 1920, 1080}};
    ui = UiContext{app};
    asr = std::make_shared<ScriptedAsr>();
    clock = std::make_shared<test::ManualClock>();
    // Typing goes into the same journal as the page events, which lets a test check that text is
    // typed after "polished" and before "hide". The lock is there because the engine calls this
    // from outside the test's thread.
    inject = [this](std::string_view text, bool enter) -> Status {
      app->note(fmt::format("inject {} enter={}", text, enter));
      std::lock_guard lk(mu);
      typed.emplace_back(text);
      return {};
    };
    history_file = [this] { return std::optional(dir.path() / "history.jsonl"); };
    auto env = default_engine_env();
    env.clock = clock;
    env.caret = caret;
    env.focus_window_under_mouse = [] { return false; };
    // The real stream code runs here over the fake host, so removing host.device produces the real
    // start error.
    env.start_input_stream = [this](std::shared_ptr<Asr> a, EmitEvent emit) {
      return start_input_stream(std::move(a), std::move(emit), LevelState{}, host);
    };
    // Through the fixture, so that a test can change them before its press.
    env.ready_typing = [this] {
      return [this](std::string_view text, bool enter, OwnTyping&) { return inject(text, enter); };
    };
    env.polish_text = [this](std::shared_ptr<Polisher>, std::string raw, std::string engine_name)
        -> Task<Result<std::string>> {
      // The call is noted before the result is chosen, as "raw|engine". With polish_result unset
      // the call fails, so a test that sets nothing exercises the fallback to the raw text.
      polish_calls.push_back(raw + "|" + engine_name);
      if (polish_result) co_return *polish_result;
      co_return fail(Error("not signed in").context("polish"));
    };
    env.history_path = [this] { return history_file(); };
    env.user_terms_path = [this] { return std::optional(dir.path() / "user_terms.toml"); };
    // Records the call without running anything. LEARN_RUNNING therefore stays true afterwards, as
    // if the run were still going on.
    env.spawn_learn = [this](Runtime&, std::shared_ptr<AppState>, UserTerms terms, uint64_t count) {
      learn_runs.push_back({std::move(terms), count});
    };
    // Comes last, so that a derived fixture can replace the entries above, and before the next
    // line, which moves env into the engine and passes polisher on.
    configure(env);
    engine = std::make_shared<Engine>(std::move(*Runtime::build(2)), AppConfig{}, asr, polisher, std::move(env), state);
    auto [tx, rx] = Channel<PttEvent>::make();
    sender = tx;
    // The task holds its own shared_ptr to the engine, so the engine lives until the loop ends,
    // not just until the fixture lets go of it.
    engine->runtime().spawn([e = engine, r = std::move(rx), u = ui]() mutable {
      return e->ptt_event_loop(std::move(r), u);
    });
  }
  // What a fixture changes of the engine's desktop (and `polisher`) before
  // the engine is built.
  virtual void configure(EngineEnv&) {}

  void TearDown() override {
    // Closing the channel lets the event loop finish and give up its reference to the engine. The
    // short real pause gives the tasks time to end before the fixture drops its own reference.
    sender.close();
    clock->drop_all();
    std::this_thread::sleep_for(20ms);
    engine.reset();
  }

  // Waits (real time) until `pred` holds over the journal; the bound is far
  // beyond what a loaded machine needs (a dictation may go to the fake service).
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(app->ops())) return true;
      std::this_thread::sleep_for(1ms);
    }
    // One last look, so that an entry which arrived during the final sleep still counts.
    return pred(app->ops());
  }
  bool wait_for(const std::string& entry) {
    return wait_until([&](const auto& ops) { return std::find(ops.begin(), ops.end(), entry) != ops.end(); });
  }
  size_t count(const std::string& entry) {
    auto ops = app->ops();
    return std::count(ops.begin(), ops.end(), entry);
  }
  // Journal entries for events sent to the pages, in order.
  std::vector<std::string> events() {
    // "emit " has five characters, so "emit stats:updated null" becomes "stats:updated null".
    // Overlay, tray and typing entries are left out.
    std::vector<std::string> out;
    for (auto& e : app->ops())
      if (e.rfind("emit ", 0) == 0) out.push_back(e.substr(5));
    return out;
  }
  Phase phase() {
    // The engine may hold the phase lock at this moment. Up to 1000 tries, 1 ms apart, bridge
    // that; after that the test is marked as failed and Idle is just a filler value.
    for (int i = 0; i < 1000; ++i) {
      if (auto p = EngineProbe::try_phase(*engine)) return *p;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "phase lock not free";
    return Phase::Idle;
  }

  // Press and wait until recording runs (the poller sleeps).
  void press() {
    // The journal keeps the entries of earlier dictations, so a repeated press in one test has to
    // wait for one more entry, not for the first.
    size_t before = count("emit voice:status {\"phase\":\"recording\"}");
    ASSERT_TRUE(sender.send(PttEvent::Down));
    ASSERT_TRUE(wait_until([&](const auto& ops) {
      return static_cast<size_t>(std::count(ops.begin(), ops.end(), "emit voice:status {\"phase\":\"recording\"}")) >
             before;
    }));
    ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("recording started").size() > 0; }));
    // Time must not move before the poller sleeps: a sleep registered after an advance would start
    // from the later time and miss that tick.
    ASSERT_TRUE(clock->wait_for_sleep_of(150ms));  // the poller
  }
  // Release and run the tail; waits until the dictation has ended.
  void release_and_finish() {
    // "tray 0" is the last entry of a dictation, after "hide overlay". Counting it beforehand
    // keeps an earlier dictation from ending the wait.
    size_t before = count("tray 0");
    ASSERT_TRUE(sender.send(PttEvent::Up));
    // After the release the engine records for another 500 ms. The sleep has to be registered
    // before the clock moves, or the tail would not end.
    ASSERT_TRUE(clock->wait_for_sleep_of(500ms));  // the tail
    clock->advance(500ms);
    ASSERT_TRUE(wait_until([&](const auto& ops) {
      return static_cast<size_t>(std::count(ops.begin(), ops.end(), "tray 0")) > before;
    }));
  }
  void poll_tick() {
    ASSERT_TRUE(clock->wait_for_sleep_of(150ms));
    clock->advance(150ms);
    // The poller sleeps again after it has looked at the partial text, so this second wait means
    // that any event of this tick is already in the journal.
    ASSERT_TRUE(clock->wait_for_sleep_of(150ms));
  }
  std::vector<stats::Record> history() {
    std::vector<stats::Record> out;
    std::string text = test::read_file(dir.path() / "history.jsonl");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // For a last line without a newline nl is npos; the huge length that results is cut to the
      // end of the text by substr.
      auto rec = stats::parse(std::string_view(text).substr(pos, nl - pos));
      EXPECT_TRUE(rec) << text;
      if (rec) out.push_back(*rec);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  test::LogCapture& logs = test::LogCapture::get();
  test::TempDir dir;
  test::FakeAudioHost host;
  std::shared_ptr<FixedCaret> caret = std::make_shared<FixedCaret>();
  // The shared records of this test's engine.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<JournalApp> app;
  UiContext ui;
  std::shared_ptr<ScriptedAsr> asr;
  // Stays null in this fixture, whose polish_text ignores it; EngineLearning fills it in
  // configure.
  std::shared_ptr<Polisher> polisher;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<test::ManualClock> clock;
  std::function<Status(std::string_view, bool)> inject;
  std::function<std::optional<std::filesystem::path>()> history_file;
  Channel<PttEvent>::Sender sender;
  // Guards typed, and in EngineLearning also learn_reply, which the fake service reads while a
  // test may change it.
  std::mutex mu;
  std::vector<std::string> typed;
  std::vector<std::string> polish_calls;
  // Unset means that polishing fails with "not signed in".
  std::optional<Result<std::string>> polish_result;
  // The arguments of one spawn_learn call: the terms read from the file and the number of history
  // records at that time.
  struct LearnRun {
    UserTerms terms;
    uint64_t count;
  };
  std::vector<LearnRun> learn_runs;
};

TEST_F(EngineTest, OneDictationSendsItsEventsInOrder) {
  polish_result = std::string("你好。");
  asr->set_final(std::string("你好"));
  press();
  EXPECT_EQ(phase(), Phase::Recording);

  poll_tick();  // nothing recognised yet: no event
  asr->set_partial("你");
  poll_tick();
  poll_tick();  // unchanged: no second event
  asr->set_partial("你好");
  poll_tick();
  // Less than the poller's 150 ms, so it adds to the duration without causing another poll.
  clock->advance(100ms);
  release_and_finish();
  EXPECT_EQ(phase(), Phase::Idle);

  // The final text goes out once more as a partial, although the last poll already sent the same
  // words. The statistics event comes before the polished text, so the record exists by the time
  // the text is shown.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(voice:partial "")",
                          R"(voice:status {"phase":"recording"})",
                          R"(voice:partial "你")",
                          R"(voice:partial "你好")",
                          R"(voice:status {"phase":"polishing"})",
                          R"(voice:partial "你好")",
                          R"(stats:updated null)",
                          R"(voice:polished "你好。")",
                          R"(voice:status {"phase":"polished"})",
                          R"(voice:status {"phase":"hide"})",
                      }));
  // Overlay, tray and typing against the events.
  auto ops = app->ops();
  // Gives the index of the first matching entry; a smaller index means that it happened earlier.
  auto at = [&](const std::string& e) { return std::find(ops.begin(), ops.end(), e) - ops.begin(); };
  EXPECT_LT(at("show overlay"), at(R"(emit voice:partial "")"));
  EXPECT_LT(at(R"(emit voice:status {"phase":"recording"})"), at("tray 1"));
  EXPECT_LT(at("tray 2"), at(R"(emit voice:status {"phase":"polishing"})"));
  EXPECT_LT(at(R"(emit voice:status {"phase":"polished"})"), at("inject 你好。 enter=false"));
  EXPECT_LT(at("inject 你好。 enter=false"), at(R"(emit voice:status {"phase":"hide"})"));
  EXPECT_LT(at(R"(emit voice:status {"phase":"hide"})"), at("hide overlay"));
  EXPECT_LT(at("hide overlay"), at("tray 0"));
  // The overlay takes the anchor's first value as x and sits 2 below its last value: 420 + 2 =
  // 422.
  EXPECT_EQ(app->windows["overlay"].pos, (PhysicalPosition{300, 422}));
  EXPECT_EQ(typed, std::vector<std::string>{"你好。"});
  EXPECT_EQ(polish_calls, std::vector<std::string>{"你好|sherpa"});
  EXPECT_EQ(asr->begins.load(), 1);

  EXPECT_EQ(logs.find("INFO quill_talk::engine: recording started; engine = sherpa, caret_anchor = "
                      "Some((300, 400, 420))")
                .size(),
            1u);
  // The time is 0.000 because the manual clock does not move while the recogniser finishes. Length
  // is counted in characters, not bytes: 你好 is 2, though it takes 6 bytes in UTF-8.
  EXPECT_EQ(logs.find("INFO quill_talk::engine: asr final (sherpa 0.000s, 2 chars): 你好").size(), 1u);
  EXPECT_EQ(logs.find("INFO quill_talk::engine: polish (sherpa 0.000s, 3 chars): 你好。").size(), 1u);
  auto recs = history();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].raw, "你好");
  EXPECT_EQ(recs[0].polished, "你好。");
  EXPECT_EQ(recs[0].chars, 3u);
  // Four poll ticks, the extra 100 ms and the tail: 600 + 100 + 500 = 1200 ms.
  EXPECT_EQ(recs[0].dur_ms, 4 * 150u + 100 + 500);  // press to the end of the tail
  EXPECT_EQ(recs[0].engine, "sherpa");
}

TEST_F(EngineTest, PressWhileNotIdleIsIgnored) {
  asr->set_final(std::string("好"));
  press();
  // A second press during the recording (and during the tail) changes nothing.
  ASSERT_TRUE(sender.send(PttEvent::Down));
  // The warning shows that the loop has handled the second press; without this wait the checks
  // below could run before it.
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("press received in Recording, ignoring").size() == 1; }));
  EXPECT_EQ(asr->begins.load(), 1);
  EXPECT_EQ(count(R"(emit voice:status {"phase":"recording"})"), 1u);
  EXPECT_EQ(count("show overlay"), 1u);
  release_and_finish();
  EXPECT_EQ(typed, std::vector<std::string>{"好"});

  // The same while polishing.
  {
    // Sets the phase by hand instead of stopping a real dictation in the middle of polishing. The
    // block ends before on_press runs, because the guard must release the lock that on_press
    // needs.
    auto& cell = EngineProbe::phase(*engine);
    auto g = cell.try_lock();
    ASSERT_TRUE(g);
    cell.get() = Phase::Polishing;
  }
  // Runs the handler directly on the engine's runtime and waits for its result. An ignored press
  // counts as success, not as an error.
  auto r = asio::co_spawn(engine->runtime().executor(), engine->on_press(ui), asio::use_future).get();
  EXPECT_TRUE(r);
  EXPECT_EQ(logs.find("WARN quill_talk::engine: press received in Polishing, ignoring").size(), 1u);
  EXPECT_EQ(asr->begins.load(), 1);
}

TEST_F(EngineTest, ASecondReleaseDuringTheTailDoesNothing) {
  asr->set_final(std::string("好"));
  press();
  ASSERT_TRUE(sender.send(PttEvent::Up));
  ASSERT_TRUE(sender.send(PttEvent::Down));  // ignored: still Recording
  ASSERT_TRUE(sender.send(PttEvent::Up));
  // The clock has not moved, so the first release is still in its tail. That the press is logged
  // now shows that the loop goes on reading events during the tail.
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("press received in Recording").size() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleep_of(500ms));
  clock->advance(500ms);
  ASSERT_TRUE(wait_for("tray 0"));
  // Leaves real time for a second ending to show up, if the extra release had started one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(R"(emit voice:status {"phase":"polishing"})"), 1u);
  EXPECT_EQ(count(R"(emit voice:status {"phase":"hide"})"), 1u);
  EXPECT_EQ(asr->finishes.load(), 1);
  EXPECT_EQ(typed.size(), 1u);
}

TEST_F(EngineTest, EmptyTranscriptTypesAndRecordsNothing) {
  // Three ways to get no text: an empty result, nothing but blanks (U+3000 is the ideographic
  // space) and a failed finish. The blank text is still sent as a partial, but it is treated as
  // empty from there on.
  struct Case {
    Result<std::string> final_text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::string(""),
       {R"(voice:status {"phase":"polishing"})", R"(voice:status {"phase":"polished"})",
        R"(voice:status {"phase":"hide"})"}},
      {std::string(" \u3000 "),
       {R"(voice:status {"phase":"polishing"})", R"(voice:partial " 　 ")", R"(voice:status {"phase":"polished"})",
        R"(voice:status {"phase":"hide"})"}},
      {fail(Error("no active stream").context("finish")),
       {R"(voice:status {"phase":"polishing"})", R"(voice:status {"phase":"polished"})",
        R"(voice:status {"phase":"hide"})"}},
  };
  for (const auto& c : cases) {
    asr->set_final(c.final_text);
    press();
    // Taken after the press, so the comparison covers just the events from the release onwards.
    auto before = events().size();
    release_and_finish();
    auto all = events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.want);
  }
  // One warning for each of the three cases; the failed finish logs its own error in addition.
  EXPECT_EQ(logs.find("WARN quill_talk::engine: asr produced empty text, skip polish").size(), 3u);
  EXPECT_EQ(logs.find("WARN quill_talk::engine: asr finish err (sherpa): finish: no active stream").size(), 1u);
  EXPECT_TRUE(polish_calls.empty());
  EXPECT_TRUE(typed.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.jsonl"));
  EXPECT_EQ(phase(), Phase::Idle);
}

TEST_F(EngineTest, FailedPolishTypesAndRecordsTheRawText) {
  // The outer blanks are there on purpose: the fallback must type and store the text exactly as
  // recognised, without trimming.
  asr->set_final(std::string(" Hello 世界 "));
  press();
  clock->advance(1000ms);  // the poller ran meanwhile
  release_and_finish();
  EXPECT_EQ(typed, std::vector<std::string>{" Hello 世界 "});
  EXPECT_EQ(logs.find("WARN quill_talk::polish: polish failed, falling back to raw: polish: not signed in").size(),
            1u);
  EXPECT_EQ(logs.find("INFO quill_talk::engine: polish (sherpa 0.000s, 10 chars):  Hello 世界 ").size(), 1u);
  auto recs = history();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].raw, " Hello 世界 ");
  EXPECT_EQ(recs[0].polished, " Hello 世界 ");
  // Blanks count: 1 + 5 for Hello + 1 + 2 for 世界 + 1 = 10.
  EXPECT_EQ(recs[0].chars, 10u);
  // 1000 ms before the release plus the 500 ms tail.
  EXPECT_EQ(recs[0].dur_ms, 1500u);
  EXPECT_EQ(recs[0].engine, "sherpa");
  EXPECT_TRUE(stats::parse(stats::serialize(recs[0])));
}

TEST_F(EngineTest, AutoEnterFollowsTheSettingAtRelease) {
  for (bool enter : {true, false}) {
    asr->set_final(std::string("ok"));
    press();
    // Changed after the press and before the release, so an engine that remembered the setting
    // from the press would fail here.
    state->AUTO_ENTER.store(enter);
    release_and_finish();
    EXPECT_EQ(count(fmt::format("inject ok enter={}", enter)), 1u);
  }
}

TEST_F(EngineTest, HistoryFailureStillTypesAndAnnounces) {
  // Without a path the record cannot be appended. That must cost neither the typed text nor the
  // statistics event.
  history_file = [] { return std::optional<std::filesystem::path>(); };
  asr->set_final(std::string("字"));
  press();
  release_and_finish();
  EXPECT_EQ(typed, std::vector<std::string>{"字"});
  EXPECT_EQ(count("emit stats:updated null"), 1u);
  EXPECT_EQ(logs.find("WARN quill_talk::stats: stats::append failed: LOCALAPPDATA unavailable").size(), 1u);
}

TEST_F(EngineTest, InjectionErrorIsLoggedAndTheDictationEnds) {
  // First a returned error, then below an exception. Either way the dictation has to run to its
  // end, and the second press shows that the engine still works after the first failure.
  inject = [](std::string_view, bool) -> Status {
    return fail(Error("the text contained a null byte").context("type text"));
  };
  asr->set_final(std::string("x"));
  press();
  release_and_finish();
  EXPECT_EQ(logs.find("WARN quill_talk::engine: inject err: type text").size(), 1u);
  // An exception from the typing code must be caught and logged, not escape into the runtime.
  inject = [](std::string_view, bool) -> Status { throw std::runtime_error("boom"); };
  press();
  release_and_finish();
  EXPECT_EQ(logs.find("WARN quill_talk::engine: inject thread panicked").size(), 1u);
  EXPECT_EQ(phase(), Phase::Idle);
}

TEST_F(EngineTest, LearningStartsAtTheThresholdOnce) {
  std::string lines;
  // Lines are counted, not read as records, so "{}" is enough to stand for one.
  for (int i = 0; i < 48; ++i) lines += "{}\n";
  lines += "  \n\u3000\n";  // blank lines do not count
  test::write_file(dir.path() / "history.jsonl", lines);
  test::write_file(dir.path() / "user_terms.toml", "terms = [\"sherpa\"]\n[meta]\nlast_analyzed_count = 0\n");
  asr->set_final(std::string("一"));
  press();
  release_and_finish();  // 48 + 1 = 49 records: below the threshold
  EXPECT_TRUE(learn_runs.empty());
  EXPECT_FALSE(state->LEARN_RUNNING.load());
  press();
  // 50 records minus last_analyzed_count 0 makes 50 new ones, which reaches the threshold. The
  // final text set above serves for each press.
  release_and_finish();  // 50
  ASSERT_EQ(learn_runs.size(), 1u);
  EXPECT_EQ(learn_runs[0].count, 50u);
  EXPECT_EQ(learn_runs[0].terms.terms, std::vector<std::string>{"sherpa"});
  // Set by the engine and not cleared here, because the fixture's spawn_learn just records the
  // call. The third dictation below therefore meets a run in progress.
  EXPECT_TRUE(state->LEARN_RUNNING.load());
  EXPECT_EQ(
      logs.find("INFO quill_talk::learn: learn: 50 new records since last analyze (0 → 50), spawning analysis").size(),
      1u);
  press();
  release_and_finish();  // 51 while the run goes on: no second run
  EXPECT_EQ(learn_runs.size(), 1u);
  EXPECT_EQ(logs.find("spawning analysis").size(), 1u);
}

TEST_F(EngineTest, BeginFailureShowsNothing) {
  asr->begin_error = "no model";
  ASSERT_TRUE(sender.send(PttEvent::Down));
  // The helper press() cannot be used, as it waits for a recording that does not start. The log is
  // the sole sign of this failure.
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("on_press").size() == 1; }));
  EXPECT_EQ(logs.find("ERROR quill_talk::engine: on_press: no model").size(), 1u);
  // The recogniser is started before anything is shown, so a failure there leaves no overlay,
  // event or tray change to undo.
  EXPECT_TRUE(app->ops().empty());
  EXPECT_EQ(phase(), Phase::Idle);
}

TEST_F(EngineTest, FailedStartShowsTheDeviceErrorThenHides) {
  host.device.reset();  // no microphone
  ASSERT_TRUE(sender.send(PttEvent::Down));
  // The overlay and the recording status come before the microphone is opened, so this failure has
  // to be shown to the user and taken back later.
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("ERROR quill_talk::engine: on_press").size() == 1; }));
  EXPECT_EQ(logs.find("WARN quill_talk::engine: recorder start failed: no default input device").size(), 1u);
  EXPECT_EQ(logs.find("ERROR quill_talk::engine: on_press: no default input device").size(), 1u);
  EXPECT_EQ(phase(), Phase::Idle);
  EXPECT_EQ(count("tray 1"), 0u);
  // The release finds no recorder and ends at once.
  ASSERT_TRUE(sender.send(PttEvent::Up));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(voice:partial "")", R"(voice:status {"phase":"recording"})",
                                                R"(voice:status {"message":"无法打开麦克风 — 检查设备/权限","phase":"device-error"})"}));
  // The poller was stopped: moving time on wakes it once and it ends (it may
  // have seen the flag before its first sleep); the delayed hide fires after 3 s.
  clock->wait_for_sleep_of(150ms, 200ms);
  // Stops 1 ms short of the 3 s, so that the next advance pins down the exact moment of the hide.
  clock->advance(2999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(R"(emit voice:status {"phase":"hide"})"), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(wait_for("hide overlay"));
  EXPECT_EQ(events().back(), R"(voice:status {"phase":"hide"})");
  // Neither the poller nor the delayed hide may still be waiting on the clock.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(EngineTest, DelayedHideSparesANewerDictation) {
  host.device.reset();
  ASSERT_TRUE(sender.send(PttEvent::Down));
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("ERROR quill_talk::engine: on_press").size() == 1; }));
  host.device = test::FakeAudioHost::Device{};
  clock->advance(1000ms);
  press();  // a new dictation within the 3 s
  // 1000 + 2000 = 3000 ms since the failure: the old hide comes due while the new recording runs,
  // and must do nothing.
  clock->advance(2000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(R"(emit voice:status {"phase":"hide"})"), 0u);
  EXPECT_EQ(count("hide overlay"), 0u);
  EXPECT_EQ(phase(), Phase::Recording);
  // The empty final text ends the second dictation without polishing or typing, so the engine is
  // idle at TearDown.
  asr->set_final(std::string(""));
  release_and_finish();
}

TEST_F(EngineTest, LostMicrophoneEndsTheDictationWithoutText) {
  // This text would reach the journal if the release finished the recogniser as usual.
  asr->set_final(std::string("不该出现"));
  auto [dev_tx, dev_rx] = Channel<DeviceEvent>::make();
  // The fixture starts the key loop alone, so the device watcher is started here, over the same
  // fake host and journal.
  engine->runtime().spawn([e = engine, r = std::move(dev_rx), this]() mutable {
    return watch_device_changes(e, std::move(r), NotifierHandle{}, event_sender(app), host);
  });
  press();
  // Removed before the event is sent, since the watcher tries to rebuild the recorder on the event
  // and must find no microphone.
  host.device.reset();  // the only microphone is unplugged
  ASSERT_TRUE(dev_tx.send(DeviceEvent::CaptureStateChanged));
  ASSERT_TRUE(wait_until([&](const auto&) { return logs.find("rebuild recorder failed").size() == 1; }));
  ASSERT_TRUE(wait_until([&](const auto&) {
    auto e = events();
    return !e.empty() && e.back().find("device-lost") != std::string::npos;
  }));
  size_t before = events().size();
  // The clock is not advanced after this: with the recorder gone the release skips the 500 ms tail
  // and goes straight to hiding.
  ASSERT_TRUE(sender.send(PttEvent::Up));
  ASSERT_TRUE(wait_for("tray 0"));
  auto all = events();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            std::vector<std::string>{R"(voice:status {"phase":"hide"})"});
  EXPECT_EQ(count("hide overlay"), 1u);
  EXPECT_EQ(asr->finishes.load(), 0);
  EXPECT_TRUE(typed.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "history.jsonl"));
  EXPECT_EQ(phase(), Phase::Idle);
  // The poller was stopped with the dictation.
  clock->advance(150ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock->sleepers(), 0u);

  // The next press, with a microphone again, starts a new dictation.
  host.device = test::FakeAudioHost::Device{};
  press();
  EXPECT_EQ(phase(), Phase::Recording);
  asr->set_final(std::string(""));
  release_and_finish();
  // Ends the watcher task, which holds a reference to the engine like the key loop does.
  dev_tx.close();
}

TEST(FmtPhase, Names) {
  EXPECT_EQ(fmt_phase(Phase::Idle), "Idle");
  EXPECT_EQ(fmt_phase(Phase::Recording), "Recording");
  EXPECT_EQ(fmt_phase(Phase::Polishing), "Polishing");
}

}  // namespace
}  // namespace quill

namespace quill {
namespace {

// Checks the wiring done by start_engine: it stores the shell context, starts the key loop and
// hands the device channel to the watcher it was given.
TEST(StartEngine, StoresTheUiAndServesTheTrigger) {
  auto app = std::make_shared<test::FakeApp>();
  app->monitors = {{0, 0, 1920, 1080}};
  auto asr = std::make_shared<ScriptedAsr>();
  auto env = default_engine_env();
  env.caret = std::make_shared<FixedCaret>();
  env.focus_window_under_mouse = [] { return false; };
  // The press has to get as far as finding the caret, not to a real recording, so the stream fails
  // at once.
  env.start_input_stream = [](std::shared_ptr<Asr>, EmitEvent) -> Result<std::shared_ptr<Recorder>> {
    return fail("no default input device");
  };
  auto engine = std::make_shared<Engine>(std::move(*Runtime::build(2)), AppConfig{}, asr, nullptr, std::move(env));
  auto [tx, rx] = Channel<PttEvent>::make();
  auto [dev_tx, dev_rx] = Channel<DeviceEvent>::make();
  std::promise<void> watching;
  start_engine(engine, app, std::move(rx), DeviceNotifier{NotifierHandle{}, std::move(dev_rx)},
               [&watching](std::shared_ptr<Engine>, DeviceEventReceiver events, NotifierHandle, EmitEvent) -> Task<void> {
                 // Tells the test that the watcher was really started; the loop below then takes
                 // events until the channel closes.
                 watching.set_value();
                 while (co_await events.recv()) {
                 }
               });
  EXPECT_EQ(watching.get_future().wait_for(5s), std::future_status::ready);
  auto ui = engine->ui();
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->app, app);
  // The loop shares the stored context's anchor slot.
  ASSERT_TRUE(tx.send(PttEvent::Down));
  // The anchor is set on the engine's side some time after the send, so the test looks for it for
  // roughly five seconds at most.
  for (int i = 0; i < 5000 && !ui->anchor(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ui->anchor(), (CaretAnchor{300, 400, 420}));
  // Both tasks end when their channels close; the pause lets them do so before the test's locals
  // are destroyed.
  tx.close();
  dev_tx.close();
  std::this_thread::sleep_for(20ms);
}

// The learning run as the release pipeline starts it, against the fake
// service: the real polisher and learning run, the term sets over the
// test's own user_terms.toml.
class EngineLearning : public EngineTest {
 protected:
  // Comes back in the x-session-token header of the upload, which shows that the learning run uses
  // this session.
  static constexpr const char* kToken = "tok-engine-learn";

  // Called from SetUp after the fixture has filled env, so history_path is already set when it is
  // copied into the learning context. The polisher must be stored here because the engine is built
  // right afterwards.
  void configure(EngineEnv& env) override {
    auto http = HttpClient::build(HttpClientOptions::account());
    ASSERT_TRUE(http);
    auto auth = std::make_shared<AuthClient>(svc.base_url(), *http, AuthSession{kToken, "openid", "nick", ""});
    PolishDeps deps;
    deps.auth = [auth] { return auth; };
    // The learning run below gets the same TermState. This sharing is how learned terms reach the
    // next polish without a restart.
    deps.terms = &terms;
    deps.http.total_timeout = 30s;  // far beyond what a loaded machine needs
    auto built = Polisher::build("qwen-flash", deps);
    ASSERT_TRUE(built);
    polisher = *built;
    env.polish_text = [](std::shared_ptr<Polisher> p, std::string raw, std::string name) -> Task<Result<std::string>> {
      // The polisher is passed by reference. The parameter p belongs to this coroutine, so it
      // keeps the polisher alive until the awaited work is done.
      auto polishing = polish_text(*p, std::move(raw), std::move(name));
      co_return co_await std::move(polishing);
    };
    LearnContext learn;
    learn.auth = [auth] { return auth; };
    learn.terms = &terms;
    learn.history = env.history_path;
    learn.timeout = 30s;
    learn.push_timeout = 30s;
    env.spawn_learn = [learn](Runtime& rt, std::shared_ptr<AppState> shared, UserTerms found, uint64_t count) {
      // Each run gets its own copy of the context with the engine's shared records added; through
      // them it clears LEARN_RUNNING at the end.
      LearnContext ctx = learn;
      ctx.state = std::move(shared);
      rt.spawn([ctx, found = std::move(found), count]() mutable { return run_learn_task(std::move(found), count, ctx); });
    };
    // The learning request goes to the same endpoint; its model tells it apart.
    svc.handler([this](const test::LoggedRequest& r) -> std::optional<test::FakeReply> {
      // Polishing and learning share one path, so the model name in the body decides. Other
      // requests return nothing here and get the fixed replies below. The lock is needed because a
      // test changes learn_reply while the service may be answering.
      if (r.path == "/api/polish" && r.body.find(R"("model":"qwen-plus")") != std::string::npos) {
        std::lock_guard lk(mu);
        return learn_reply;
      }
      return std::nullopt;
    });
    svc.reply("POST", "/api/polish", {.body = R"({"choices":[{"message":{"content":"润色后。"}}]})"});
    // No time back from the upload: the file stays as the run wrote it.
    svc.reply("PUT", "/api/user-terms", {.body = R"({"updated_at":0})"});
    asr->set_final(std::string("g r p c 上线了"));
  }

  void write_history(int n) {
    std::string text;
    // A serialized record brings its own line end, so n records make n lines and none is added
    // here.
    for (int i = 0; i < n; ++i) text += stats::serialize(stats::make_record(fmt::format("g r p c {}", i), "gRPC", 900, "sherpa"));
    test::write_file(dir.path() / "history.jsonl", text);
  }
  std::vector<test::LoggedRequest> sent(std::string_view method, std::string_view model = {}) {
    std::vector<test::LoggedRequest> out;
    // An empty model matches every request of that method, which suits the upload, whose body has
    // no model field.
    for (auto& r : svc.requests())
      if (r.method == method && (model.empty() || r.body.find(fmt::format(R"("model":"{}")", model)) != std::string::npos))
        out.push_back(r);
    return out;
  }
  // Waits (real time, generously bounded) until the run has ended.
  bool run_ended() {
    // The flag is also false before a run starts. The tests therefore wait for the run's log line
    // first and call this afterwards.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (state->LEARN_RUNNING.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return !state->LEARN_RUNNING.load();
  }
  bool logged(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (logs.find(text).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return !logs.find(text).empty();
  }
  std::string user_message(const test::LoggedRequest& r) {
    auto body = nlohmann::json::parse(r.body);
    // The last message of the request is the user's; it holds the records or the text to polish,
    // together with the terms.
    return body["messages"].back()["content"].get<std::string>();
  }

  test::FakeService svc;
  // Needs svc, so it stays below it. Members exist before SetUp runs, so the variable is set by
  // the time configure builds the HTTP client.
  test::ScopedEnv ca{"QUILL_TALK_CA_FILE", svc.ca_file()};
  TermState terms{[this] { return std::optional(dir.path() / "user_terms.toml"); }};
  // The model's answer is JSON text inside a JSON string, hence the doubled escaping: one new term
  // and one hint.
  test::FakeReply learn_reply{
      .body = R"({"choices":[{"message":{"content":"{\"new_terms\":[\"gRPC\"],\"new_hints\":[{\"raw\":\"g r p c\",\"correct\":\"gRPC\",\"note\":\"拆字母\"}]}"}}]})"};
};

TEST_F(EngineLearning, TheFiftiethDictationLearnsAndTheNextPolishUsesIt) {
  // One below the threshold, so the first dictation of the test adds the 50th record and starts
  // the run.
  write_history(49);
  test::write_file(dir.path() / "user_terms.toml", "terms = [\"Redis\"]\n\n[meta]\nlast_analyzed_count = 0\n");
  press();
  release_and_finish();  // the 50th record

  // The run asked the model about the 50 records, rewrote the file, and uploaded it.
  ASSERT_TRUE(logged("INFO quill_talk::learn: learn: analysis done, user_terms.toml updated")) << test::read_file(dir.path() / "user_terms.toml");
  ASSERT_TRUE(run_ended());
  ASSERT_TRUE(logged("user_terms pushed to cloud: 2 terms, 1 hints"));
  auto learned = sent("POST", "qwen-plus");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_NE(user_message(learned[0]).find("最近 50 条记录"), std::string::npos);
  // The dictation that triggered the run is part of the request, so its record was written before
  // the history was read.
  EXPECT_NE(user_message(learned[0]).find("engine=sherpa | raw=g r p c 上线了 | polished=润色后。\n"), std::string::npos);
  auto file = test::read_file(dir.path() / "user_terms.toml");
  // Redis, which was there before, stays in front and gRPC is added behind it; the counter moves
  // from 0 to 50.
  EXPECT_NE(file.find("terms = [\n  \"Redis\",\n  \"gRPC\",\n]\n\n[[hints]]\nraw = \"g r p c\"\ncorrect = \"gRPC\"\n"
                      "note = \"拆字母\"\n\n[meta]\nlast_analyzed_count = 50\n"),
            std::string::npos)
      << file;
  auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("x-session-token"), std::optional<std::string>(kToken));
  EXPECT_EQ(puts[0].body, R"({"terms":["Redis","gRPC"],"hints":[{"raw":"g r p c","correct":"gRPC","note":"拆字母"}]})");

  // The dictation that started the run was polished without the new terms; the next one has them.
  press();
  // 51 - 50 leaves one new record, far below the threshold.
  release_and_finish();  // 51: no new run
  auto polished = sent("POST", "qwen-flash");
  ASSERT_EQ(polished.size(), 2u);
  // The raw text contains "g r p c", so finding "gRPC" here would mean that the term list already
  // had it.
  EXPECT_EQ(user_message(polished[0]).find("gRPC"), std::string::npos);
  auto next = user_message(polished[1]);
  EXPECT_NE(next.find("、Redis、gRPC\n\n当前管线 (sherpa)"), std::string::npos) << next;
  EXPECT_NE(next.find("\n--- 用户个性化映射（AI 分析自动学习）---\n\"g r p c\" → \"gRPC\"（拆字母）\n\n原文："),
            std::string::npos)
      << next;
  // Still the one learning request from before: the second dictation polished with the new terms
  // but did not analyse again.
  EXPECT_EQ(sent("POST", "qwen-plus").size(), 1u);
  EXPECT_EQ(logs.find("spawning analysis").size(), 1u);
  EXPECT_EQ(typed, (std::vector<std::string>{"润色后。", "润色后。"}));
  EXPECT_FALSE(state->LEARN_RUNNING.load());
}

TEST_F(EngineLearning, AFailedRunLeavesTheFileAndTheNextDictationTriesAgain) {
  const std::string before = "terms = [\"Redis\"]\n\n[meta]\nlast_analyzed_count = 0\n";
  write_history(49);
  test::write_file(dir.path() / "user_terms.toml", before);
  {
    std::lock_guard lk(mu);
    learn_reply = {.status = 500, .body = "boom"};
  }
  press();
  release_and_finish();  // 50
  ASSERT_TRUE(logged("WARN quill_talk::learn: learn: analysis failed: learn: polish http 500 Internal Server Error body=boom"));
  ASSERT_TRUE(run_ended());
  // A failed analysis leaves the file byte for byte as it was, and with it the counter at 0. That
  // is what makes the next dictation try again: 51 - 0 is still at least 50.
  EXPECT_EQ(test::read_file(dir.path() / "user_terms.toml"), before);
  EXPECT_TRUE(sent("PUT").empty());

  // The count still reaches the threshold: the next dictation starts a new run.
  {
    std::lock_guard lk(mu);
    // An answer without terms or hints is a success: the counter moves on to 51, and the upload
    // holds just the term that was there before.
    learn_reply = {.body = R"({"choices":[{"message":{"content":"{}"}}]})"};
  }
  press();
  release_and_finish();  // 51
  ASSERT_TRUE(logged("learn: 51 new records since last analyze (0 → 51), spawning analysis"));
  ASSERT_TRUE(logged("INFO quill_talk::learn: learn: analysis done, user_terms.toml updated"));
  ASSERT_TRUE(run_ended());
  ASSERT_TRUE(logged("user_terms pushed to cloud: 1 terms, 0 hints"));
  EXPECT_NE(test::read_file(dir.path() / "user_terms.toml").find("last_analyzed_count = 51\n"), std::string::npos);
}

TEST_F(EngineLearning, ADamagedTermFileStartsNoRunUntilItChanges) {
  const std::string warn = "WARN quill_talk::learn: learn: user_terms.toml cannot be read or parsed, no analysis until it changes: read user_terms: ";
  write_history(49);
  // Valid TOML, but the hint lacks its correct value. The file must count as damaged, not as
  // empty, or a run could overwrite what the user has in it.
  test::write_file(dir.path() / "user_terms.toml", "[[hints]]\nraw = \"no correct\"\n");
  press();
  release_and_finish();  // 50: the threshold, but no run for this file
  press();
  release_and_finish();  // 51: the same file, reported once
  // Two dictations met the same damaged file, yet there is one warning.
  EXPECT_EQ(logs.find(warn).size(), 1u);
  EXPECT_TRUE(logs.find("spawning analysis").empty());
  EXPECT_TRUE(sent("POST", "qwen-plus").empty());
  EXPECT_FALSE(state->LEARN_RUNNING.load());

  // Damaged in another way: another file, reported again, still no run.
  test::write_file(dir.path() / "user_terms.toml", "terms = [\"Redis\"\n");
  press();
  release_and_finish();  // 52
  // The unclosed list is a different content, so it is reported again: two warnings in total.
  EXPECT_EQ(logs.find(warn).size(), 2u);
  EXPECT_TRUE(sent("POST", "qwen-plus").empty());

  // Repaired: the next dictation learns.
  test::write_file(dir.path() / "user_terms.toml", "terms = [\"Redis\"]\n");
  // The repaired file has no [meta] table, so the last count is taken as 0. With 49 prepared
  // records and four dictations, 53 are new.
  press();
  release_and_finish();  // 53
  ASSERT_TRUE(logged("learn: 53 new records since last analyze (0 → 53), spawning analysis"));
  ASSERT_TRUE(logged("INFO quill_talk::learn: learn: analysis done, user_terms.toml updated"));
  ASSERT_TRUE(run_ended());
  ASSERT_TRUE(logged("user_terms pushed to cloud: 2 terms, 1 hints"));
  EXPECT_EQ(sent("POST", "qwen-plus").size(), 1u);
  // Unchanged, so the repaired file was not reported.
  EXPECT_EQ(logs.find(warn).size(), 2u);
}

TEST(StartEngine, KeepsAContextSetBefore) {
  auto first = std::make_shared<test::FakeApp>();
  auto engine = std::make_shared<Engine>(std::move(*Runtime::build(2)), AppConfig{}, std::make_shared<ScriptedAsr>(),
                                         nullptr);
  // Set before start_engine, which then gets a different shell. The context that is already stored
  // has to win.
  engine->set_ui(UiContext{first});
  auto [tx, rx] = Channel<PttEvent>::make();
  // With no device notifier given, the key loop is all that needs closing at the end.
  start_engine(engine, std::make_shared<test::FakeApp>(), std::move(rx), std::nullopt);
  EXPECT_EQ(engine->ui()->app, first);
  tx.close();
  std::this_thread::sleep_for(20ms);
}

}  // namespace
}  // namespace quill

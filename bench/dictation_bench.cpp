// From the release of the trigger to the last character typed into a real
// text field, minus the 500 ms tail, for the local recogniser with the tiny
// test model and a fixed recording: one second of a 300 Hz tone, which the
// model hears as a short run of "低". Polishing has no session here and falls
// back to the raw text at once. Also the cloud recogniser against the fake
// service on the loopback. Runs in the headless desktop of
// scripts/bench.sh; skipped without one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "asr/sherpa.h"
#include "asr/volcano.h"
#include "auth.h"
#include "engine.h"
#include "fakes/engine_probe.h"
#include "fakes/fake_app.h"
#include "fakes/fake_audio_host.h"
#include "fakes/fake_service.h"
#include "fakes/scripted_asr.h"
#include "inject.h"
#include "unit/test_util.h"

#include "desktop/desktop_util.h"

namespace {

using namespace std::chrono_literals;

struct NoCaret : quill::platform::CaretLocator {
  std::optional<quill::CaretAnchor> find_caret_anchor() override { return std::nullopt; }
  std::optional<quill::ScreenRect> foreground_window_rect() override { return std::nullopt; }
};

bool idle(quill::Engine& e) { return quill::EngineProbe::try_phase(e) == quill::Phase::Idle; }

// `want`: the text the recogniser gives, learned by a first dictation when
// empty.
void release_to_last_char_typed(benchmark::State& state, std::shared_ptr<quill::Asr> asr, std::string want = {}) {
  quill::test::ProbeWindow probe(quill::test::ProbeWindow::gtk_command("dictation bench", 40, 40, false, {"quiet"}));
  if (!probe.wait_ready()) {
    state.SkipWithError("probe window did not come up");
    return;
  }
  quill::test::TempDir dir;
  quill::test::FakeAudioHost host;
  host.device = quill::test::FakeAudioHost::Device{"bench mic", quill::platform::InputConfig{16000, 1, quill::platform::SampleFormat::F32}};
  auto app = std::make_shared<quill::test::FakeApp>();
  auto env = quill::default_engine_env();
  env.caret = std::make_shared<NoCaret>();
  env.focus_window_under_mouse = [] { return false; };
  env.start_input_stream = [&host](std::shared_ptr<quill::Asr> a, quill::EmitEvent emit) {
    return quill::start_input_stream(std::move(a), std::move(emit), quill::LevelState{}, host);
  };
  env.history_path = [&dir] { return std::optional(dir.path() / "history.jsonl"); };
  env.user_terms_path = [&dir] { return std::optional(dir.path() / "user_terms.toml"); };
  auto engine = std::make_shared<quill::Engine>(std::move(*quill::Runtime::build(2)), quill::AppConfig{}, asr, nullptr,
                                                std::move(env));
  auto [tx, rx] = quill::Channel<quill::PttEvent>::make();
  auto rxp = std::make_shared<quill::Channel<quill::PttEvent>::Receiver>(std::move(rx));
  quill::UiContext ui{app};
  engine->runtime().spawn([engine, rxp, ui] { return engine->ptt_event_loop(std::move(*rxp), ui); });

  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 300.0 * i / 16000.0));

  // One dictation; the seconds from the release until the field holds `want`
  // (learned by the first run when empty).
  auto dictate = [&](std::string& want) -> std::optional<double> {
    probe.clear();
    tx.send(quill::PttEvent::Down);
    if (!quill::test::wait_until([&] { return host.capturing(); }, 10s)) return std::nullopt;
    for (size_t at = 0; at < tone.size(); at += 1600)
      host.deliver<float>(std::span<const float>(tone).subspan(at, 1600));
    auto t0 = std::chrono::steady_clock::now();
    tx.send(quill::PttEvent::Up);
    if (want.empty()) {
      if (!quill::test::wait_until([&] { return idle(*engine) && !host.capturing(); }, 20s)) return std::nullopt;
      std::this_thread::sleep_for(200ms);
      want = probe.text().value_or("");
      if (want.empty()) return std::nullopt;
    } else if (!probe.await_text(want, 20s)) {
      return std::nullopt;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    quill::test::wait_until([&] { return idle(*engine); }, 20s);
    return secs;
  };

  if (!dictate(want)) {
    state.SkipWithError("the warm-up dictation typed nothing");
    return;
  }
  for (auto _ : state) {
    auto secs = dictate(want);
    if (!secs) {
      state.SkipWithError("the text did not arrive");
      break;
    }
    state.SetIterationTime(*secs - 0.5);
  }
  state.SetLabel(want);
  // The loop lets go of the engine when its channel closes; the last
  // reference is dropped here, off the engine's own threads.
  tx.close();
  std::this_thread::sleep_for(100ms);
}

void BM_ReleaseToLastCharTyped(benchmark::State& state) {
  if (!quill::test::desktop_available()) {
    state.SkipWithError("needs the desktop of scripts/bench.sh");
    return;
  }
  auto asr = quill::SherpaAsr::create(std::filesystem::path(QUILL_SOURCE_DIR) / "tests/data/tiny-paraformer");
  if (!asr) {
    state.SkipWithError("tiny model missing");
    return;
  }
  release_to_last_char_typed(state, *asr);
}
BENCHMARK(BM_ReleaseToLastCharTyped)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Typing alone: a recogniser that gives a fixed text of 50 characters (44
// of them distinct, Chinese with a few ASCII ones) at once, so that what is
// left over the tail is the hand-over to the typing and the typing itself:
// one change of the spare keycodes and one wait for the field's client to
// take it.
void BM_ReleaseToLastCharTyped50Chars(benchmark::State& state) {
  if (!quill::test::desktop_available()) {
    state.SkipWithError("needs the desktop of scripts/bench.sh");
    return;
  }
  const std::string text = "各位，今天下午三点在二楼会议室讨论 v2.1 的发布计划，请提前准备好各自负责模块的进度说明，谢谢！";
  auto asr = std::make_shared<quill::test::ScriptedAsr>();
  asr->set_final(text);
  release_to_last_char_typed(state, asr, text);
}
BENCHMARK(BM_ReleaseToLastCharTyped50Chars)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The same with the cloud recogniser and the fake service on the loopback,
// which answers the last audio frame with its final text at once.
void BM_ReleaseToLastCharTypedCloud(benchmark::State& state) {
  if (!quill::test::desktop_available()) {
    state.SkipWithError("needs the desktop of scripts/bench.sh");
    return;
  }
  quill::test::FakeService svc;
  svc.websocket("/api/asr/volcano", quill::test::FakeService::default_recogniser_script("cloud text"));
  quill::HttpClientOptions o;
  o.extra_ca_file = svc.ca_file();
  auto http = quill::HttpClient::build(o);
  if (!http) {
    state.SkipWithError("no HTTP client");
    return;
  }
  auto auth = std::make_shared<quill::AuthClient>(svc.base_url(), *http,
                                                  quill::AuthSession{"bench-token", "openid", "bench", ""});
  release_to_last_char_typed(state, std::make_shared<quill::VolcanoAsr>(auth));
}
BENCHMARK(BM_ReleaseToLastCharTypedCloud)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

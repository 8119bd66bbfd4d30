// Typing speed of text injection into a real text field: characters per
// second from the start of typing until the field holds the whole text
// intact, and the time that takes. Runs in the headless desktop of
// scripts/bench.sh; skipped without one. Arguments: the reuse delay of a
// remapped keycode in milliseconds (100 is the default; it applies only to
// clients that do not answer pings), the client (0: the GTK probe, 1:
// Debian's Chromium with a textarea page, 2: xterm) and the text's length
// in characters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/desktop_util.h"
#include "inject.h"
#include "platform/linux/xtest_injector.h"
#include "unicode.h"

namespace {

// 500 characters of mixed Chinese, English, emoji and line breaks.
std::string mixed_text(size_t chars) {
  const std::string base =
      "今天我们讨论一下 quarterly roadmap 的安排，重点是 API 的稳定性和 latency 优化。😀\n"
      "第二点：请把 design doc 发给大家 review，截止时间是周五 5pm。🚀 谢谢！\n"
      "另外，新的 onboarding 流程需要和 HR 确认，预算大约 3000 元左右。🎉\n"
      "最后提醒：会议纪要会同步到 Confluence，如有问题随时在群里 @我。";
  std::string out;
  size_t n = 0, i = 0;
  while (n < chars) {
    size_t start = i;
    quill::unicode::next_scalar(base, i);
    out.append(base, start, i - start);
    ++n;
    if (i >= base.size()) i = 0;
  }
  return out;
}

void BM_TypeMixedText(benchmark::State& state) {
  if (!quill::test::desktop_available()) {
    state.SkipWithError("needs the test desktop (scripts/bench.sh)");
    return;
  }
  const size_t chars = static_cast<size_t>(state.range(2));
  const std::string text = mixed_text(chars);
  quill::platform::XTestOptions opt;
  opt.reuse_delay = std::chrono::milliseconds(state.range(0));
  // One probe window per client for every run of the benchmark.
  static std::unique_ptr<quill::test::ProbeWindow> windows[3];
  static bool ready[3];
  auto client = static_cast<size_t>(state.range(1));
  if (!windows[client]) {
    using quill::test::ProbeCommand;
    const std::string sources = QUILL_HELPER_SOURCES;
    ProbeCommand cmd = client == 0   ? quill::test::ProbeWindow::gtk_command("bench")
                       : client == 1 ? ProbeCommand{{"node", sources + "/chromium_probe.mjs", "bench-chromium"}, {}}
                                     : ProbeCommand{{"xterm", "-u8", "-T", "bench-xterm", "-e",
                                                     std::string(QUILL_HELPERS) + "/tty_probe"},
                                                    {{"LC_ALL", "C.UTF-8"}}};
    windows[client] = std::make_unique<quill::test::ProbeWindow>(cmd);
    auto& pw = *windows[client];
    ready[client] = pw.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, std::chrono::seconds(60)) &&
                    pw.wait_line([](const std::string& l) { return l == "focus"; }, std::chrono::seconds(60));
  }
  if (!ready[client]) {
    state.SkipWithError("the probe window did not come up");
    return;
  }
  quill::test::ProbeWindow& w = *windows[client];
  quill::OwnTyping own;
  size_t intact = 0, runs = 0;
  double seconds = 0, typing = 0;
  for (auto _ : state) {
    w.clear();
    auto t0 = std::chrono::steady_clock::now();
    auto r = quill::inject_text(text, false, own, [&] { return quill::platform::make_xtest_injector(opt); });
    typing += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool ok = r && w.wait_text(text, std::chrono::seconds(10));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
    intact += ok;
    if (!ok && std::getenv("QUILL_BENCH_SHOW")) {
      fprintf(stderr, "GOT: %s\n", w.text().value_or("?").c_str());
      if (!r) fprintf(stderr, "ERR: %s\n", r.error().chain().c_str());
      auto ls = w.lines();
      for (size_t k = 0; k < ls.size() && k < 12; ++k) fprintf(stderr, "  %s\n", ls[k].c_str());
    }
  }
  state.counters["chars_per_s"] = static_cast<double>(chars * runs) / seconds;
  state.counters["ms_per_text"] = 1000.0 * seconds / static_cast<double>(runs);
  // The part of it spent in `inject_text` (the rest: the client still
  // reading keys, and the question whether it shows the text).
  state.counters["ms_typing"] = 1000.0 * typing / static_cast<double>(runs);
  state.counters["intact_runs"] = static_cast<double>(intact);
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_TypeMixedText)
    ->ArgNames({"reuse_ms", "client", "chars"})
    ->Args({100, 0, 500})
    ->Args({10, 0, 500})
    ->Args({100, 0, 50})
    ->Args({100, 1, 500})
    ->Args({100, 1, 50})
    // xterm last: each client's window takes the focus when it comes up
    ->Args({100, 2, 500})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Typing speed of text injection into a real text field (the GTK probe
// window): characters per second from the start of typing until the field
// holds the whole text intact. Runs in the headless desktop of
// scripts/bench.sh; skipped without one. The argument is the reuse delay of
// a remapped keycode in milliseconds (30 is the default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  const std::string text = mixed_text(500);
  quill::platform::XTestOptions opt;
  opt.reuse_delay = std::chrono::milliseconds(state.range(0));
  // One probe window for every run of the benchmark.
  static quill::test::ProbeWindow w("bench");
  static bool ready = w.wait_ready() != 0;
  if (!ready) {
    state.SkipWithError("the probe window did not come up");
    return;
  }
  size_t intact = 0, runs = 0;
  double seconds = 0;
  for (auto _ : state) {
    w.clear();
    auto t0 = std::chrono::steady_clock::now();
    auto r = quill::inject_text(text, false, [&] { return quill::platform::make_xtest_injector(opt); });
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
  state.counters["chars_per_s"] = 500.0 * static_cast<double>(runs) / seconds;
  state.counters["intact_runs"] = static_cast<double>(intact);
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_TypeMixedText)->Arg(30)->Arg(10)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

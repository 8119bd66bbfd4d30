// What a signed-out user pays on each dictation once the history holds 50
// records more than the term file last analysed: every such dictation starts
// a learning run, which reads the last 200 history lines, builds the
// analysis request, finds no session and ends; nothing goes out.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "learn.h"
#include "stats.h"
#include "terms.h"
#include "unit/test_util.h"

namespace {

void BM_SignedOutLearnRun(benchmark::State& state) {
  quill::test::TempDir tmp;
  const auto& dir = tmp.path();
  auto history = dir / "history.jsonl";
  {
    std::ofstream out(history, std::ios::binary);
    for (int i = 0; i < 250; ++i) {
      quill::stats::Record r{"2026-12-17T10:00:00+08:00", fmt::format("第{}条记录 用 rust 写 p t t", i),
                             fmt::format("第{}条记录，用 Rust 写 PTT。", i), 18, 2400, "volcano"};
      out << quill::stats::serialize(r) << '\n';
    }
  }
  auto term_file = dir / "user_terms.toml";
  quill::TermState terms([term_file] { return std::optional<std::filesystem::path>(term_file); });
  quill::LearnContext ctx;
  ctx.auth = [] { return std::shared_ptr<quill::AuthClient>(); };  // signed out
  ctx.terms = &terms;
  ctx.history = [history] { return std::optional<std::filesystem::path>(history); };
  bool signed_out = true;
  for (auto _ : state) {
    quill::asio::io_context io;
    auto run = quill::asio::co_spawn(io, quill::learn_from_history(quill::UserTerms{}, 250, ctx),
                                     quill::asio::use_future);
    io.run();
    auto outcome = run.get();
    signed_out = signed_out && !outcome && outcome.error().chain().find("未登录") != std::string::npos;
  }
  if (!signed_out) state.SkipWithError("the run did not end for want of a session");
}
BENCHMARK(BM_SignedOutLearnRun)->Unit(benchmark::kMicrosecond);

}  // namespace

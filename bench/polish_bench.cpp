// Building the polish request, which runs on every dictation: the term list
// merged ignoring ASCII case, the hint table and the JSON body, here with
// 2,000 user terms, 200 global terms and 500 hints. And one whole polish
// round trip to the fake service over the loopback, on a kept connection.
#include <benchmark/benchmark.h>

#include "auth.h"
#include "fakes/fake_service.h"
#include "polish.h"

namespace {

std::unique_ptr<quill::TermState> large_terms() {
  auto state = std::make_unique<quill::TermState>([] { return std::optional<std::filesystem::path>(); });
  quill::UserTermsFile user, global;
  for (int i = 0; i < 2000; ++i) user.terms.push_back(fmt::format("UserTerm{}", i));
  for (int i = 0; i < 200; ++i) global.terms.push_back(fmt::format("GlobalTerm{}", i));
  for (int i = 0; i < 250; ++i) {
    user.hints.push_back({fmt::format("用户误识{}", i), fmt::format("Correct{}", i), i % 2 ? "说明" : ""});
    global.hints.push_back({fmt::format("全局误识{}", i), fmt::format("Global{}", i), ""});
  }
  state->user().replace(std::move(user));
  state->global().replace(std::move(global));
  return state;
}

void BM_BuildPolishRequest(benchmark::State& state) {
  auto terms = large_terms();
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = quill::build_polish_request(*terms, "qwen-flash", "我们用 rust 写一个 p t t 的输入法", "sherpa");
    bytes = body->size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildPolishRequest)->Unit(benchmark::kMillisecond);

// polish_text awaited from a runtime task: request built with the large term
// sets, sent with the session token, the reply decoded and trimmed.
void BM_PolishRoundTrip(benchmark::State& state) {
  quill::test::FakeService svc;
  auto terms = large_terms();
  quill::PolishDeps deps;
  deps.http.extra_ca_file = svc.ca_file();
  deps.terms = terms.get();
  quill::HttpClientOptions account;
  account.extra_ca_file = svc.ca_file();
  auto auth = std::make_shared<quill::AuthClient>(svc.base_url(), *quill::HttpClient::build(account),
                                                  quill::AuthSession{"bench-token", "", "", ""});
  deps.auth = [auth] { return auth; };
  auto polisher = *quill::Polisher::build("qwen-flash", deps);
  auto rt = std::move(*quill::Runtime::build(2));
  for (auto _ : state) {
    auto text = quill::asio::co_spawn(rt->executor(),
                                      quill::polish_text(*polisher, "我们用 rust 写一个 p t t 的输入法", "sherpa"),
                                      quill::asio::use_future)
                    .get();
    if (!text || *text != "fake polished text") state.SkipWithError("polish failed");
    svc.clear_log();  // the fake keeps every request otherwise
  }
}
BENCHMARK(BM_PolishRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

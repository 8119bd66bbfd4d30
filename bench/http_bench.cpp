// One small HTTPS request to the fake service on a kept connection: through
// our client (a hop to the client's own thread and back, request building,
// header checks) against a bare libcurl handle doing the same request on the
// calling thread, in the same run. The difference is what our layer costs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "fakes/fake_service.h"
#include "http.h"
#include "runtime.h"

namespace {

using namespace quill;

// Built on the first call and never deleted, so one server is shared by the benchmarks here and no
// destructor runs for it at exit.
test::FakeService& service() {
  static test::FakeService* svc = new test::FakeService();
  return *svc;
}

std::shared_ptr<HttpClient> kept_client() {
  HttpClientOptions o;
  o.total_timeout = std::chrono::seconds(10);
  o.idle_keep = std::chrono::seconds(60);
  o.extra_ca_file = service().ca_file();
  return *HttpClient::build(o);
}

// The calling thread blocks in `send_blocking` for each request. The client is made before the
// loop, so its set-up is not timed.
void BM_HttpClientKeptConnection(benchmark::State& state) {
  auto client = kept_client();
  std::string url = service().url("/api/global-terms");
  for (auto _ : state) {
    auto r = client->send_blocking(HttpRequest::get(url).header("x-session-token", "bench-token"));
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
// Wall time is what counts: the calling thread mostly waits, and its CPU time would miss work done
// on other threads.
BENCHMARK(BM_HttpClientKeptConnection)->UseRealTime();

// Each iteration starts a coroutine on the one-thread runtime and blocks on its future, so the
// spawn and the wake-up are timed too. The lambda may capture locals by reference because `get()`
// returns only once it has finished.
void BM_HttpClientAwaitedFromRuntime(benchmark::State& state) {
  auto client = kept_client();
  auto rt = std::move(*Runtime::build(1));
  std::string url = service().url("/api/global-terms");
  for (auto _ : state) {
    auto status = asio::co_spawn(
                      rt->executor(),
                      [&]() -> Task<int> {
                        auto r = co_await client->send(HttpRequest::get(url).header("x-session-token", "bench-token"));
                        // A failed send becomes -1, which the 200 check below rejects.
                        co_return r ? r->status : -1;
                      },
                      asio::use_future)
                      .get();
    if (status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_HttpClientAwaitedFromRuntime)->UseRealTime();

// Returning the full byte count tells libcurl the data was consumed; a smaller count would abort
// the transfer.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The one easy handle holds the connection cache, so reusing it lets later iterations skip the
// handshake.
void BM_BareCurlKeptConnection(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  std::string url = service().url("/api/global-terms"), ca = service().ca_file();
  curl_slist* headers = curl_slist_append(nullptr, "x-session-token: bench-token");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // An empty string turns proxies off, even those set in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("request failed");
  }
  // libcurl does not copy the header list, so it is freed only after the last transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlKeptConnection)->UseRealTime();

}  // namespace

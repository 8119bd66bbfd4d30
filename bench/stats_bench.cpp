// get_stats reads the whole history on the event-loop thread at every call:
// its cost over 10,000 and 100,000 realistic records, against a plain
// document parse of each line as the reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "stats.h"

namespace {

// Mixed Chinese/English dictations of varying length, timestamps spread over
// a year, about 260 bytes a line.
struct Files {
  std::map<int64_t, std::filesystem::path> paths;
  ~Files() {
    std::error_code ec;
    for (auto& [n, p] : paths) std::filesystem::remove_all(p.parent_path(), ec);
  }
};

const std::filesystem::path& history_of(int64_t records) {
  static Files made;
  auto& files = made.paths;
  auto& path = files[records];
  if (!path.empty()) return path;
  std::string dir = (std::filesystem::temp_directory_path() / "quill-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  path = std::filesystem::path(dir) / "history.jsonl";
  static const char* words[] = {"今天", "我们", "讨论", "一下", "项目", "进度", "meeting", "deadline", "然后",
                                "把", "文档", "发给", "大家", "review", "一下", "谢谢", "API", "接口"};
  std::ofstream out(path, std::ios::binary);
  auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 365);
  for (int64_t i = 0; i < records; ++i) {
    std::string raw;
    int n = 8 + static_cast<int>(i % 17);
    for (int w = 0; w < n; ++w) raw += words[(i * 7 + w * 3) % 18];
    std::string polished = raw + "。";
    auto when = start + std::chrono::seconds(i * (365 * 24 * 3600LL / (records + 1)));
    auto r = quill::stats::make_record(raw, polished, 1500 + static_cast<uint64_t>(i % 9000), "sherpa");
    r.ts = quill::stats::local_rfc3339(when);
    out << quill::stats::serialize(r);
  }
  return path;
}

void BM_GetStats(benchmark::State& state) {
  const auto& path = history_of(state.range(0));
  auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto s = quill::stats::summarize_history(path, std::chrono::system_clock::now());
    if (s.total_count != static_cast<uint64_t>(state.range(0))) state.SkipWithError("records missed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_GetStats)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The reference: each line parsed into a document, the same sums taken.
void BM_GetStatsDocumentParse(benchmark::State& state) {
  const auto& path = history_of(state.range(0));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    uint64_t chars = 0, count = 0;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.is_object() || !j.contains("chars")) continue;
      chars += j["chars"].get<uint64_t>();
      ++count;
    }
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_GetStatsDocumentParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

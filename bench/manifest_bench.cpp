// The manifest's costs: building it once at start-up, serving a page (a
// Brotli decompression per request, no cache) and the access check the
// shell makes for every "plugin:" call.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "manifest/manifest.h"

namespace {

using namespace quill::manifest;

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    auto m = build_app_context(embedded_asset_table());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

// The largest embedded file, decompressed per request.
void BM_AssetGetLargest(benchmark::State& state) {
  AssetTable table = embedded_asset_table();
  const auto& entries = table.entries();
  auto largest = std::max_element(entries.begin(), entries.end(),
                                  [](const AssetEntry& a, const AssetEntry& b) { return a.size < b.size; });
  std::string path(largest->path);
  for (auto _ : state) {
    auto asset = table.get(path);
    benchmark::DoNotOptimize(asset);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(largest->size));
  state.SetLabel(path);
}
BENCHMARK(BM_AssetGetLargest);

void BM_CheckPluginCommand(benchmark::State& state) {
  auto m = build_app_context(embedded_asset_table());
  const char* keys[] = {"plugin:event|listen", "plugin:window|set_size", "plugin:window|unminimize"};
  size_t i = 0;
  for (auto _ : state) {
    auto st = m->check_plugin_command("panel", keys[i++ % 3]);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_CheckPluginCommand);

}  // namespace

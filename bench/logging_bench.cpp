// Cost of one logging call while the writer is slow: the caller formats its
// line and queues it, and must never wait for the file. With a writer that
// takes 50 us per line the 128000-line queue fills up and lines are dropped.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "logging.h"

namespace {

quill::log::Logger* slow_logger() {
  static quill::log::Logger* logger = [] {
    auto* l = new quill::log::Logger(
        [](const std::string&) { std::this_thread::sleep_for(std::chrono::microseconds(50)); },
        {{"quill_talk", quill::log::Level::Info}});
    (void)l->start();
    return l;
  }();
  return logger;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The body of QUILL_LOG_INFO against this logger. `cpu_us_per_call` is each
// calling thread's own CPU time per call, averaged over the threads.
void BM_LogCallSlowWriter(benchmark::State& state) {
  auto* logger = slow_logger();
  uint64_t dropped_before = logger->dropped();
  int i = 0;
  double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    if (logger->enabled(quill::log::Level::Info, "quill_talk::engine"))
      logger->push(quill::log::format_line(std::chrono::system_clock::now(), quill::log::Level::Info, "quill_talk::engine",
                                        fmt::format("partial text changed len={} n={}", 42, ++i)));
  }
  double cpu = thread_cpu_seconds() - cpu_start;
  state.counters["cpu_us_per_call"] =
      benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0)
    state.counters["dropped"] = static_cast<double>(logger->dropped() - dropped_before);
}
BENCHMARK(BM_LogCallSlowWriter)->Threads(4)->Iterations(200000)->UseRealTime();

void BM_LogCallFilteredOut(benchmark::State& state) {
  auto* logger = slow_logger();
  for (auto _ : state) benchmark::DoNotOptimize(logger->enabled(quill::log::Level::Debug, "quill_talk::hook"));
}
BENCHMARK(BM_LogCallFilteredOut)->Threads(4);

}  // namespace

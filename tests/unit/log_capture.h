// Captures the process logger's lines in unit tests. The first use installs
// a logger (for the whole test process) that keeps every line in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging.h"

namespace qt::test {

class LogCapture {
 public:
  LogCapture() : start_(size()) {}
  // The lines logged since this capture was made.
  std::vector<std::string> lines() const {
    if (auto* l = log::current()) l->drain_for_tests();
    std::lock_guard lk(state().mu);
    return {state().lines.begin() + static_cast<long>(start_), state().lines.end()};
  }
  bool contains(const std::string& text) const {
    for (auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static State& state() {
    static State s;
    static bool installed = [] {
      auto logger = std::make_unique<log::Logger>(
          [](const std::string& line) {
            std::lock_guard lk(state().mu);
            state().lines.push_back(line);
          },
          *log::parse_filter("trace"));
      (void)logger->start();
      (void)log::install(std::move(logger));
      return true;
    }();
    (void)installed;
    return s;
  }
  static size_t size() {
    auto& s = state();
    if (auto* l = log::current()) l->drain_for_tests();
    std::lock_guard lk(s.mu);
    return s.lines.size();
  }
  size_t start_;
};

}  // namespace qt::test

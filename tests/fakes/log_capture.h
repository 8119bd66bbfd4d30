// Captures the process log in memory (installed once per test process).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/secret_watch.h"
#include "logging.h"

namespace quill::test {

class LogCapture {
 public:
  static LogCapture& get() {
    static LogCapture* c = [] {
      auto* cap = new LogCapture();
      auto logger = std::make_unique<log::Logger>(
          [cap](const std::string& line) {
            SecretWatch::get().check("the log", line);
            std::lock_guard lk(cap->mu_);
            cap->lines_.push_back(line);
          },
          // Library records of GLib's own domain at warnings and above.
          std::vector<log::Directive>{{"quill_talk", log::Level::Debug}, {"glib", log::Level::Warn}});
      (void)logger->start();
      (void)log::install(std::move(logger));
      return cap;
    }();
    return *c;
  }
  void clear() {
    flush();
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Lines containing `text`, after the writer has caught up.
  std::vector<std::string> find(const std::string& text) {
    flush();
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return out;
  }

 private:
  void flush() {
    if (auto* l = log::current()) l->drain_for_tests();
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quill::test

// A recogniser whose partial and final texts the test sets; it ignores the
// audio it is fed.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "asr/asr.h"

namespace quill::test {

class ScriptedAsr : public Asr {
 public:
  std::string_view name() const override { return "sherpa"; }
  // Counts the call before looking at the error, so a refused start shows in `begins` too.
  Status begin() override {
    ++begins;
    if (begin_error) return fail(*begin_error);
    return {};
  }
  void feed(std::span<const float>) override {}
  std::string partial() override {
    std::lock_guard lk(mu);
    return partial_text;
  }
  Task<Result<std::string>> finish(Runtime&) override {
    ++finishes;
    // Holding a mutex in a coroutine works here because nothing is awaited under it. The text is
    // copied out, so a second finish() gives the same result.
    std::lock_guard lk(mu);
    co_return final_text;
  }
  void set_partial(std::string t) {
    std::lock_guard lk(mu);
    partial_text = std::move(t);
  }
  void set_final(Result<std::string> r) {
    std::lock_guard lk(mu);
    final_text = std::move(r);
  }

  std::atomic<int> begins{0};
  std::atomic<int> finishes{0};
  // Not guarded by `mu`, unlike the texts: set it before another thread can call begin().
  std::optional<std::string> begin_error;

 private:
  std::mutex mu;
  std::string partial_text;
  Result<std::string> final_text = std::string();
};

}  // namespace quill::test

// A recogniser that keeps every chunk it is fed, for tests of the audio path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "asr/asr.h"

namespace quill::test {

class RecordingAsr : public Asr {
 public:
  std::string_view name() const override { return "recording"; }
  Status begin() override { return {}; }
  // Copies the span into a chunk of its own, so the caller may reuse its buffer once this returns.
  // The chunk and the total change under one lock, so a waiter that sees the new total also finds
  // the samples.
  void feed(std::span<const float> samples) override {
    std::lock_guard lk(mu_);
    chunks_.emplace_back(samples.begin(), samples.end());
    total_ += samples.size();
    cv_.notify_all();
  }
  std::string partial() override { return ""; }
  Task<Result<std::string>> finish(Runtime&) override { co_return std::string(); }

  std::vector<std::vector<float>> chunks() const {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  // Joins the chunks in the order they were fed, so chunks of 2 and 3 samples give 5 in a row; use
  // chunks() when the boundaries matter.
  std::vector<float> samples() const {
    std::lock_guard lk(mu_);
    std::vector<float> all;
    for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  size_t total() const {
    std::lock_guard lk(mu_);
    return total_;
  }
  // Waits until at least `n` samples have been fed; false after `limit`.
  bool wait_for_samples(size_t n, std::chrono::milliseconds limit) const {
    // The total only grows, so samples fed before this call count too, and an `n` already reached
    // returns at once.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return total_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<float>> chunks_;
  size_t total_ = 0;
};

// Collects the events sent to the pages.
class EventLog {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };
  // The returned callable keeps a pointer to this log, which must outlive every copy of it.
  auto emitter() {
    return [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), payload.dump()});
    };
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> payloads() const {
    // Takes no lock itself: events() does, and the mutex is not recursive.
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace quill::test

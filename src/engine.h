// The dictation engine's shared record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "asr/asr.h"
#include "caret.h"
#include "config.h"
#include "polish.h"
#include "runtime.h"

namespace qt {

enum class Phase : uint8_t { Idle = 0, Recording = 1, Polishing = 2 };

class Recorder;  // one microphone capture

// The current recogniser; readers clone the handle and let go at once.
class AsrSlot {
 public:
  explicit AsrSlot(std::shared_ptr<Asr> a) : asr_(std::move(a)) {}
  std::shared_ptr<Asr> get() const {
    std::shared_lock lk(mu_);
    return asr_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<Asr> asr_;
};

// Set once; later attempts are refused.
template <class T>
class SetOnce {
 public:
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

struct Engine {
  Engine(std::unique_ptr<Runtime> rt, AppConfig cfg, std::shared_ptr<Asr> a, std::shared_ptr<Polisher> p)
      : runtime(std::move(rt)), config(std::move(cfg)), asr(std::move(a)), polisher(std::move(p)) {}

  std::unique_ptr<Runtime> runtime;
  AppConfig config;
  AsrSlot asr;
  std::shared_ptr<Polisher> polisher;
  AsyncCell<Phase> phase{Phase::Idle};
  AsyncCell<std::shared_ptr<Recorder>> recorder{nullptr};
  AsyncCell<std::shared_ptr<std::atomic<bool>>> poll_stop{nullptr};
  AsyncCell<std::optional<std::chrono::steady_clock::time_point>> started_at{std::nullopt};
  SetOnce<UiContext> ui;
};

}  // namespace qt

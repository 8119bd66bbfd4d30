// The recogniser interface: 16 kHz mono float samples in, partial and final
// text out. One utterance at a time: begin, feed/partial, finish.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "runtime.h"

namespace quill {

struct AppConfig;
class AuthClient;

class Asr {
 public:
  virtual ~Asr() = default;
  // "sherpa" or "volcano".
  virtual std::string_view name() const = 0;
  // Starts a new utterance, discarding an unfinished one. Never waits for I/O.
  virtual Status begin() = 0;
  // One chunk of the current utterance; dropped when none is under way.
  virtual void feed(std::span<const float> samples) = 0;
  // The best text so far ("" when nothing yet).
  virtual std::string partial() = 0;
  // Ends the utterance and yields its final text; fails when no utterance is
  // under way. CPU-bound work goes to `runtime`'s blocking pool.
  virtual Task<Result<std::string>> finish(Runtime& runtime) = 0;
};

// "sherpa" (exactly) builds the local recogniser from `sherpa_model_dir`;
// any other text the cloud recogniser. Logs "ASR engine = {}".
Result<std::shared_ptr<Asr>> make_recogniser(const AppConfig& cfg, std::shared_ptr<AuthClient> auth);

}  // namespace quill

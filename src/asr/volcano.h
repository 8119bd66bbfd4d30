// The cloud recogniser. Streaming to the service arrives with the account
// session; until a session exists every utterance fails at `finish`.
#pragma once

#include <memory>
#include <mutex>

#include "asr/asr.h"

namespace quill {

class VolcanoAsr : public Asr {
 public:
  explicit VolcanoAsr(std::shared_ptr<AuthClient> auth) : auth_(std::move(auth)) {}
  std::string_view name() const override { return "volcano"; }
  Status begin() override;
  void feed(std::span<const float> samples) override;
  std::string partial() override;
  Task<Result<std::string>> finish(Runtime& runtime) override;

 private:
  std::shared_ptr<AuthClient> auth_;
  std::mutex mu_;
  bool active_ = false;
};

}  // namespace quill

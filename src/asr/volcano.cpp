#include "asr/volcano.h"

#include "auth.h"

namespace quill {

Status VolcanoAsr::begin() {
  std::lock_guard lk(mu_);
  active_ = true;
  return {};
}

void VolcanoAsr::feed(std::span<const float>) {}

std::string VolcanoAsr::partial() { return ""; }

Task<Result<std::string>> VolcanoAsr::finish(Runtime&) {
  {
    std::lock_guard lk(mu_);
    if (!active_) co_return fail("no active volcano session");
    active_ = false;
  }
  if (!auth_ || !(co_await auth_->current_session())) co_return fail("volcano ASR: 未登录");
  co_return fail("volcano ASR: cloud recognition is not available in this build");
}

}  // namespace quill

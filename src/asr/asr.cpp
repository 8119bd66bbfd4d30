/*
 * Picks the recogniser from the configuration; a failed local model load is returned as an error,
 * without falling back to the cloud recogniser.
 */
#include "asr/asr.h"

#include "asr/sherpa.h"
#include "asr/volcano.h"
#include "config.h"
#include "logging.h"

namespace quill {

Result<std::shared_ptr<Asr>> make_recogniser(const AppConfig& cfg, std::shared_ptr<AuthClient> auth) {
  std::shared_ptr<Asr> asr;
  if (cfg.asr_engine == "sherpa") {
    auto r = make_sherpa_asr(cfg.sherpa_model_dir);
    if (!r) return fail(r.error());
    asr = *r;
  } else {
    asr = std::make_shared<VolcanoAsr>(std::move(auth));
  }
  QUILL_LOG_INFO("quill_talk", "ASR engine = {}", asr->name());
  return asr;
}

}  // namespace quill

#include <filesystem>

#include "asr/asr.h"

namespace qt {

Result<std::shared_ptr<Asr>> make_sherpa_asr(const std::filesystem::path&) {
  return fail("the local recogniser is not available in this build");
}

}  // namespace qt

// Choice of the recogniser from the `asr_engine` setting.
#include <gtest/gtest.h>

#include "asr/asr.h"
#include "config.h"
#include "fakes/log_capture.h"
#include "test_util.h"

using namespace quill;

namespace {

const std::filesystem::path kModel = std::filesystem::path(QUILL_FIXTURES) / "tiny-paraformer";

// Cuts the newest engine line at its level, so what stands before it does not matter in the
// comparison. A line without " INFO " would make substr throw; no line at all gives an empty
// string.
std::string last_engine_line() {
  auto lines = test::LogCapture::get().find("ASR engine = ");
  return lines.empty() ? "" : lines.back().substr(lines.back().find(" INFO "));
}

TEST(MakeRecogniser, OnlyTheExactWordSherpaSelectsTheLocalRecogniser) {
  // Installs the capture before the first recogniser is made, or the first case's line would be
  // missed.
  test::LogCapture::get();
  struct Case {
    std::string setting;
    std::string chosen;
  };
  const Case cases[] = {
      {"sherpa", "sherpa"}, {"Sherpa", "volcano"},  {" sherpa", "volcano"}, {"sherpa ", "volcano"},
      {"", "volcano"},      {"volcano", "volcano"}, {"whisper", "volcano"},
  };
  for (const auto& c : cases) {
    AppConfig cfg;
    cfg.asr_engine = c.setting;
    // Set in every case, so a "volcano" outcome can only come from the setting and not from a
    // missing model.
    cfg.sherpa_model_dir = kModel;
    auto asr = make_recogniser(cfg, nullptr);
    ASSERT_TRUE(asr) << c.setting << ": " << asr.error().chain();
    EXPECT_EQ((*asr)->name(), c.chosen) << "'" << c.setting << "'";
    EXPECT_EQ(last_engine_line(), " INFO quill_talk: ASR engine = " + c.chosen + "\n") << c.setting;
  }
}

TEST(MakeRecogniser, ALocalModelThatCannotLoadIsAnErrorNotAFallback) {
  test::TempDir tmp;
  AppConfig cfg;
  cfg.asr_engine = "sherpa";
  cfg.sherpa_model_dir = tmp.path();
  auto asr = make_recogniser(cfg, nullptr);
  ASSERT_FALSE(asr);
  // rfind from position 0 tests the start of the message only; more text may follow the first
  // line.
  EXPECT_EQ(asr.error().outer().rfind("sherpa model file missing: " + (tmp.path() / "encoder.int8.onnx").string() + "\n", 0),
            0u)
      << asr.error().outer();
  // The cloud recogniser is chosen without looking at the model folder.
  cfg.asr_engine = "volcano";
  ASSERT_TRUE(make_recogniser(cfg, nullptr));
}

}  // namespace

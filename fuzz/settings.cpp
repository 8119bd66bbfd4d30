// config.toml: any text either parses into a record or fails with an error;
// a record that parses is written back as text that reads as the same record.
#include "config.h"
#include "fuzz_check.h"
#include "unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quill::fuzz::as_text(data, size);
  // load_config refuses text that is not UTF-8 before the reader sees it.
  if (!quill::unicode::is_valid_utf8(text)) return 0;
  auto cfg = quill::parse_app_config(text);
  if (!cfg) return 0;
  auto out = quill::serialize_app_config(*cfg);
  QUILL_FUZZ_CHECK(out.has_value());
  auto again = quill::parse_app_config(*out);
  QUILL_FUZZ_CHECK(again.has_value());
  QUILL_FUZZ_CHECK(*again == *cfg);
  return 0;
}

// user_terms.toml, read by the term store and by the learning view: any bytes
// are refused or give the term lists, without faults; a file the term store
// reads is saved as text that reads back as the same file.
#include "fuzz_check.h"
#include "learn.h"
#include "terms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quill::fuzz::as_text(data, size);
  (void)quill::parse_user_terms(text);
  auto file = quill::parse_user_terms_file(text);
  if (!file) return 0;
  auto saved = quill::serialize_user_terms(*file);
  if (!saved) return 0;  // a count TOML cannot hold is refused, not written
  auto again = quill::parse_user_terms_file(*saved);
  QUILL_FUZZ_CHECK(again.has_value());
  QUILL_FUZZ_CHECK(*again == *file);
  return 0;
}

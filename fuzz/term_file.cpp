// user_terms.toml as the learning view reads it: any bytes are refused or
// give the term lists, without faults.
#include "fuzz_check.h"
#include "learn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto terms = quill::parse_user_terms(quill::fuzz::as_text(data, size));
  (void)terms;
  return 0;
}

// Reply bodies of the service: the polishing reply and the two term
// synchronisation replies. Any bytes are refused or decoded, without faults;
// a polished text is never empty and never starts or ends with white space.
#include "fuzz_check.h"
#include "polish.h"
#include "term_sync.h"
#include "unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto body = quill::fuzz::as_text(data, size);
  if (auto text = quill::polished_text_from_reply(body)) {
    QUILL_FUZZ_CHECK(!text->empty());
    QUILL_FUZZ_CHECK(quill::unicode::trim_white_space(*text) == *text);
  }
  (void)quill::decode_cloud_get_resp(body);
  (void)quill::decode_put_updated_at(body);
  return 0;
}

// The second launch's hand-over message, as the running instance reads it
// from its socket: any bytes are refused or give a hand-over that encodes to
// a message reading back the same.
#include "fuzz_check.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = quill::decode_handover(quill::fuzz::as_text(data, size));
  if (!h) return 0;
  auto again = quill::decode_handover(quill::encode_handover(*h));
  QUILL_FUZZ_CHECK(again.has_value());
  QUILL_FUZZ_CHECK(*again == *h);
  return 0;
}

// One binary message of the cloud recogniser's stream, as the session reads
// it: any bytes are ignored, a result or an error, without faults, and a
// payload never inflates beyond its limit.
#include <span>

#include "asr/volcano_codec.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)quill::volcano::parse_server_frame(bytes);
  constexpr size_t kLimit = 1 << 16;
  auto inflated = quill::volcano::gunzip_payload(bytes, kLimit);
  QUILL_FUZZ_CHECK(inflated.bytes.size() <= kLimit);
  return 0;
}

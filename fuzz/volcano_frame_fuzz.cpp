// libFuzzer target for the cloud recogniser's frame reader: any bytes as one
// received server message and as a gzip payload. Also checks that every
// frame the encoder writes decodes back to its payload.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "asr/volcano_codec.h"
#include "unicode.h"

using namespace quill::volcano;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);

  auto out = parse_server_frame(in);
  if (auto* r = std::get_if<FrameResult>(&out)) {
    if (r->text && !quill::unicode::is_valid_utf8(*r->text)) std::abort();
  } else if (auto* e = std::get_if<quill::Error>(&out)) {
    if (!quill::unicode::is_valid_utf8(e->outer())) std::abort();
  }

  constexpr std::size_t kLimit = 1 << 16;
  auto inflated = gunzip_payload(in, kLimit);
  if (inflated.bytes.size() > kLimit) std::abort();

  Bytes frame = encode_frame(2, 1, in, 7);
  if (gunzip_payload(std::span(frame).subspan(12), size + 1).bytes != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}

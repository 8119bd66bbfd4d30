// The update endpoint's reply and the package signature text: any bytes are
// refused or read, without faults; an offer read is always newer than the
// running version.
#include "fuzz_check.h"
#include "minisign.h"
#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quill::fuzz::as_text(data, size);
  quill::HttpResponse reply;
  reply.status = 200;
  reply.body = std::string(text);
  quill::UpdateTarget target;
  target.current_version = "0.6.3";
  if (auto offer = quill::read_update_reply(reply, target); offer && *offer) {
    QUILL_FUZZ_CHECK(quill::compare_versions((*offer)->version, "0.6.3").value_or(0) > 0);
  }
  if (auto sig = quill::decode_minisign_signature(text)) {
    // A field read from the signed comment is one whole field of it.
    if (auto named = quill::trusted_comment_field(sig->trusted_comment, "file")) {
      QUILL_FUZZ_CHECK(named->find('\t') == std::string_view::npos);
      QUILL_FUZZ_CHECK(sig->trusted_comment.find("file:" + std::string(*named)) != std::string::npos);
    }
  }
  return 0;
}

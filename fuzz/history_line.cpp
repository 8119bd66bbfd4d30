// history.jsonl: one line either is a whole record or is not; a record reads
// back the same from the line it is written as.
#include "fuzz_check.h"
#include "stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = quill::stats::parse(quill::fuzz::as_text(data, size));
  if (!r) return 0;
  std::string line = quill::stats::serialize(*r);
  QUILL_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  QUILL_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  line.pop_back();
  auto again = quill::stats::parse(line);
  QUILL_FUZZ_CHECK(again.has_value());
  QUILL_FUZZ_CHECK(*again == *r);
  return 0;
}

// The trigger name from config.toml or the panel: any text gives a trigger
// (possibly "none"), the same one every time, and never a key and a mouse
// button at once.
#include "fuzz_check.h"
#include "hook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = quill::fuzz::as_text(data, size);
  quill::PttTrigger t = quill::parse_ptt_spec(text);
  QUILL_FUZZ_CHECK(t == quill::parse_ptt_spec(text));
  QUILL_FUZZ_CHECK(t.mouse == quill::kMouseNone || t.vk == 0);
  QUILL_FUZZ_CHECK(t.mouse <= quill::kMouseRight);
  QUILL_FUZZ_CHECK((t.mods & ~(quill::kModCtrl | quill::kModShift | quill::kModAlt | quill::kModWin)) == 0);
  return 0;
}

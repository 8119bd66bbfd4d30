// A page's command message: any text is refused or gives a command name and
// an argument object whose values the commands read without faults.
#include <nlohmann/json.hpp>

#include "bridge.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::string_view kToken = "t0k3n";
  auto m = quill::parse_bridge_message(quill::fuzz::as_text(data, size), kToken);
  if (!m) return 0;
  QUILL_FUZZ_CHECK(!m->cmd.empty());
  QUILL_FUZZ_CHECK(m->args.is_object());
  for (auto& [key, value] : m->args.items()) {
    (void)value;
    (void)quill::command_arg<bool>(m->args, key, m->cmd);
    (void)quill::command_arg<std::string>(m->args, key, m->cmd);
    (void)quill::command_arg<uint32_t>(m->args, key, m->cmd);
    (void)quill::command_arg<uint64_t>(m->args, key, m->cmd);
    (void)quill::command_arg<double>(m->args, key, m->cmd);
  }
  return 0;
}

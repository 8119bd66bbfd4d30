// The update commands of the panel (install the offered update, dismiss the
// offer). They run as tasks on the shell's asynchronous runtime, since an
// installation downloads. This build has no self-update yet: each answers
// that plainly.
#include "commands.h"

namespace quill {

void add_update_commands(CommandTable& t) {
  t.add_async("apply_update", unavailable_command("self-update")).add_async("dismiss_update", unavailable_command("self-update"));
}

}  // namespace quill

// The account commands of the panel (sign-in, its status, sign-out). They
// run as tasks on the shell's asynchronous runtime, since their bodies wait
// on the service. This build has no sign-in yet: each answers that plainly.
#include "commands.h"

namespace quill {

void add_account_commands(CommandTable& t) {
  t.add_async("auth_start_login", unavailable_command("sign-in"))
      .add_async("auth_get_status", unavailable_command("sign-in"))
      .add_async("auth_logout", unavailable_command("sign-in"));
}

}  // namespace quill

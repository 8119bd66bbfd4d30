// The program's own commands, called by the pages through the shell.
#pragma once

#include "platform/shell.h"

namespace quill {

// The command handler: runs the command named in `req` and answers through
// its reply; false when the name is not one of the program's commands.
// Called on the event-loop thread.
bool dispatch_command(CommandRequest& req);

}  // namespace quill

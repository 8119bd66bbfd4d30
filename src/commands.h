// The program's own commands, called by the pages through the shell, and the
// table they are dispatched from.
//
// Each area registers its commands into the table (settings, statistics,
// account, update); `dispatch_command` is the shell's command handler over
// the program's table. A command is found by its exact, case-sensitive whole
// name. A synchronous command runs on the calling (event-loop) thread; an
// asynchronous one has its whole request moved into a detached task on the
// shell's asynchronous runtime, which decodes the arguments and answers from
// there. Bodies decode their own arguments (`command_arg`, bridge.h) in their
// declared order and answer exactly once through the request's reply.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/shell.h"
#include "runtime.h"

namespace quill {

class Reply;

// Runs on the calling thread and answers through `req.reply`.
using CommandBody = std::function<void(CommandRequest& req)>;
// Runs as a task on the shell's asynchronous runtime and answers through
// `req.reply`; the request is the task's own.
using AsyncCommandBody = std::function<Task<void>(CommandRequest req)>;

class CommandTable {
 public:
  // Registers a command; registering a name twice is a programming error
  // (the process ends with a message naming it).
  CommandTable& add(std::string name, CommandBody body);
  CommandTable& add_async(std::string name, AsyncCommandBody body);

  // Runs (or starts) the command named in `req`; false, leaving `req`
  // untouched, when no command has that name.
  bool dispatch(CommandRequest& req) const;

  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  bool is_async(std::string_view name) const;
  // Every registered name, in byte order.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    CommandBody sync;
    AsyncCommandBody async;
  };
  CommandTable& insert(std::string name, Entry e);
  std::map<std::string, Entry, std::less<>> entries_;
};

// Answers null on success, else the error's outermost text.
void answer_status(Reply& reply, const Status& s);

// The areas' registrations.
void add_settings_commands(CommandTable& table);
void add_stats_commands(CommandTable& table);
void add_account_commands(CommandTable& table);
void add_update_commands(CommandTable& table);

// The program's table: every area's commands, built once.
const CommandTable& program_commands();

// The shell's command handler over the program's table. Called on the
// event-loop thread.
bool dispatch_command(CommandRequest& req);

}  // namespace quill

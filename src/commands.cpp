/*
 * Maps command names to synchronous or asynchronous bodies and routes requests to them. The
 * program's table is built once, on first use, and is constant afterwards; dispatch runs a
 * synchronous body on the caller's thread and spawns an asynchronous one on the app's runtime.
 */
#include "commands.h"

#include <cstdio>
#include <cstdlib>

#include "bridge.h"

namespace quill {

CommandTable& CommandTable::add(std::string name, CommandBody body) { return insert(std::move(name), {std::move(body), {}}); }

CommandTable& CommandTable::add_async(std::string name, AsyncCommandBody body) {
  return insert(std::move(name), {{}, std::move(body)});
}

CommandTable& CommandTable::insert(std::string name, Entry e) {
  auto [it, fresh] = entries_.emplace(std::move(name), std::move(e));
  // emplace keeps the first entry on a duplicate name. The text prints the stored key, because
  // `name` has been given away by then.
  if (!fresh) {
    std::fprintf(stderr, "command %s registered twice\n", it->first.c_str());
    std::abort();
  }
  return *this;
}

bool CommandTable::is_async(std::string_view name) const {
  auto it = entries_.find(name);
  return it != entries_.end() && it->second.async;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

bool CommandTable::dispatch(CommandRequest& req) const {
  auto it = entries_.find(req.command);
  // The request is left untouched here, so the caller can still answer it.
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  if (e.sync) {
    e.sync(req);
    return true;
  }
  // The task owns the request and its own copy of the body, so it may
  // outlive both the caller and the table.
  req.app->async_runtime().spawn([body = e.async, req = std::move(req)]() mutable -> Task<void> {
    auto task = body(std::move(req));
    co_await std::move(task);
  });
  // True means the command was found, not that it succeeded or has finished.
  return true;
}

void answer_status(Reply& reply, const Status& s) {
  // Success without a value reaches the page as null.
  if (s)
    reply.ok(nullptr);
  else
    reply.err(s.error().outer());
}

const CommandTable& program_commands() {
  static const CommandTable table = [] {
    CommandTable t;
    add_settings_commands(t);
    add_stats_commands(t);
    add_account_commands(t);
    add_update_commands(t);
    return t;
  }();
  return table;
}

bool dispatch_command(CommandRequest& req) { return program_commands().dispatch(req); }

}  // namespace quill

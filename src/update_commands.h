// The program's side of self-update: the start-up check that stores an
// offer in the `PendingUpdate` slot and tells the pages ("update:available"),
// and the panel's two commands `apply_update` and `dismiss_update`
// (registered by add_update_commands).
#pragma once

#include <functional>
#include <memory>

#include "app_state.h"
#include "platform/shell.h"
#include "runtime.h"
#include "updater.h"

namespace quill {

// What the check and the commands work with. Start-up registers one in the
// shell's state; without one the commands use default_update_env().
struct UpdateEnv {
  // Obtains an updater (configured from the manifest by default).
  std::function<Result<std::shared_ptr<Updater>>()> make_updater;
  // Installs a verified package of the offered version.
  std::function<Status(const std::filesystem::path& verified_archive, const std::string& version)> install;
  // Ends this process and starts the installed program again.
  std::function<void(AppHandle&)> restart;
};

// The manifest's updater; the installer of the running per-user copy; a
// restart of the installed program with this process's arguments.
UpdateEnv default_update_env();

// The start-up check, run once as a task on the shell's runtime and never
// awaited: logs its outcome, stores an offer in `pending` and sends
// "update:available" {notes, version} to every window.
Task<void> check_for_update(std::shared_ptr<AppHandle> app, std::shared_ptr<PendingUpdate> pending, UpdateEnv env);

}  // namespace quill

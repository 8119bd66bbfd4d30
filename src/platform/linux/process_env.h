// The Linux side of the process environment: which variables start-up sets
// and the environment handed to programs this process starts.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform {

// What prepare_process_environment sets, given a lookup of the current
// environment: GDK's GL off (its display set-up probes GLX), WebKit's
// DMA-BUF renderer off and its render device at a path that does not exist
// (either would initialise EGL in this process), so the pages draw in shared
// memory as on a machine without a GPU; none of the three when the user set
// any of them (a partial change could leave WebKit's renderer without GDK's
// GL). WebKit's memory pressure monitor off, unless the user set its variable.
std::vector<std::pair<std::string, std::string>> graphics_env_defaults(
    const std::function<const char*(const char*)>& lookup);

// `env` (NAME=value entries) without the entries whose names are in `drop`.
std::vector<std::string> environment_without(const char* const* env, const std::vector<std::string>& drop);

// This process's environment without what prepare_process_environment
// added, for a program it starts (the URL opener, a restart): the user's
// own browser draws as it would have.
std::vector<std::string> child_environment();

// A null-terminated array over `entries`, for exec and posix_spawn.
std::vector<char*> environment_pointers(std::vector<std::string>& entries);

}  // namespace quill::platform

// Sockets no child process inherits: every process the program starts (the
// web views' processes, the URL opener, a restart into an update) would
// otherwise keep a connection open after we close it.
#pragma once

#include <cstdint>
#include <functional>
#include <system_error>

namespace quill::platform {

// A socket of the system: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// Opens a socket (`family`, `type` and `protocol` as the system's socket
// call takes them) that is close-on-exec (Linux) or not inheritable
// (Windows) from its creation. On failure: kNoSocket, and `ec` holds the
// system's error.
NativeSocket open_private_socket(int family, int type, int protocol, std::error_code& ec);

// Closes a socket that was not handed on.
void close_socket(NativeSocket s);

// Runs `open_them` and makes the sockets it opened close-on-exec, for a
// library that opens its own without (libcurl's wake-up socket pair), so that
// no child process inherits them. Returns how many it marked.
int with_new_sockets_close_on_exec(const std::function<void()>& open_them);

}  // namespace quill::platform

// The desktop's URL opener on Linux: xdg-open, found on PATH.
#include "platform/url_opener.h"

#include "platform/linux/process_env.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace quill::platform {

namespace {
constexpr const char* kOpener = "xdg-open";

void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}
}  // namespace

Status open_url(std::string_view url) {
  std::string arg(url);
  std::string prog(kOpener);
  char* argv[] = {prog.data(), arg.data(), nullptr};

  // The child starts with no blocked signals and default dispositions,
  // whatever this process set up for its own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The user's own environment, without what start-up set for this process.
  auto env = child_environment();
  auto envp = environment_pointers(env);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, kOpener, nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("start {}: {}", kOpener, std::strerror(rc)));

  // Not waited for here; a small thread collects the exit status so that no
  // zombie is left behind.
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    reap(pid);
  }
  return {};
}

}  // namespace quill::platform

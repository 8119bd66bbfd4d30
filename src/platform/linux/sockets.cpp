// Close-on-exec sockets on Linux: SOCK_CLOEXEC at creation, and the flag set
// afterwards on the sockets a library opened without it.
#include "platform/sockets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

namespace quill::platform {

NativeSocket open_private_socket(int family, int type, int protocol, std::error_code& ec) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    ec = std::error_code(errno, std::system_category());
    return kNoSocket;
  }
  ec.clear();
  return fd;
}

void close_socket(NativeSocket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

namespace {
// The open descriptors, without the one that lists them.
std::set<int> open_descriptors() {
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    char* rest = nullptr;
    long fd = std::strtol(e->d_name, &rest, 10);
    if (rest != e->d_name && *rest == '\0' && fd >= 0 && fd != own) out.insert(static_cast<int>(fd));
  }
  ::closedir(d);
  return out;
}
}  // namespace

int with_new_sockets_close_on_exec(const std::function<void()>& open_them) {
  const std::set<int> before = open_descriptors();
  open_them();
  int marked = 0;
  // Another thread's socket opened meanwhile gets the flag too, which is
  // what this program wants for every descriptor anyway.
  for (int fd : open_descriptors()) {
    if (before.count(fd)) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0) ++marked;
  }
  return marked;
}

}  // namespace quill::platform

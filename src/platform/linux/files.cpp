/*
 * Does file work with raw system calls: bounded and line-by-line reads, replacement through a
 * locked temporary file, private folders and files, and appends. Both readers go through one open
 * step that refuses anything but a regular file. Replacement and private writes share a loop that
 * finishes short writes, whereas an append writes once and undoes a partial result. On error paths
 * errno is copied before cleanup, since close or unlink may overwrite it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fmt/format.h>

namespace quill::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Opens for reading without blocking and checks that it is a regular file.
Result<int> open_regular(const fs::path& path, struct stat& st) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the descriptor, so the
  // file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(os_error(errno));
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  // The caller now owns the descriptor and has to close it on each of its own paths.
  return fd;
}

// Reads up to `limit` bytes into `out`; false with errno on a read error.
bool read_some(int fd, std::string& out, size_t limit, bool& eof) {
  char buf[16384];
  ssize_t n;
  do {
    // A call yields at most 16384 bytes even for a larger limit. The limit must not be zero,
    // because a zero-length read would look like end of file.
    n = ::read(fd, buf, std::min(sizeof buf, limit));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  eof = n == 0;
  out.append(buf, static_cast<size_t>(n));
  return true;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress: give up rather than spin
      return false;
    }
    // With 10 bytes to write and 4 taken, the next turn starts at the fifth byte with 6 left.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Opens and locks the fixed temporary file; retries when another writer
// renamed it away between our open and our lock.
Result<int> lock_temp(const fs::path& tmp) {
  for (;;) {
    // O_TRUNC is left out on purpose: until the lock is held, the file may be one that another
    // writer is still filling. O_NOFOLLOW refuses a symbolic link under the temporary name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return fail(os_error(errno));
    if (::flock(fd, LOCK_EX) != 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    struct stat held {}, named {};
    // The lock belongs to the file, not to its name. If writer B opens the file and waits while A
    // renames it onto the target, B ends up holding a lock on the live target, and writing there
    // would damage it. Comparing device and inode with what the name means now sends B round
    // again.
    if (::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        ::close(fd);
        return fail("temporary file is not a regular file");
      }
      return fd;
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, size_t max_bytes) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return fail(fd.error());
  auto too_large = [&] { return fail(fmt::format("file too large (more than {} bytes)", max_bytes)); };
  // An early refusal that saves reading a file already known to be too big; the loop below still
  // enforces the cap.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return too_large();
  }
  std::string text;
  bool eof = false;
  // One byte beyond the cap tells a file that grew while being read.
  while (!eof && text.size() <= max_bytes) {
    // With a cap of 100 and 100 bytes read, the limit is 1: one more byte makes 101 and the file
    // is refused, while end of file accepts it at exactly 100.
    if (!read_some(*fd, text, max_bytes + 1 - text.size(), eof)) {
      int err = errno;
      ::close(*fd);
      return fail(os_error(err));
    }
  }
  ::close(*fd);
  if (text.size() > max_bytes) return too_large();
  return text;
}

Status for_each_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return fail(fd.error());
  std::string pending;
  bool eof = false;
  while (!eof) {
    // What is left from earlier rounds holds no newline, so the search starts at the new bytes.
    // With "ab" pending and "c\nd" read, the newline is found at 3, "abc" is handed out and "d"
    // stays.
    size_t old = pending.size();
    if (!read_some(*fd, pending, 1 << 16, eof)) {
      int err = errno;
      ::close(*fd);
      return fail(os_error(err));
    }
    size_t start = 0;
    for (size_t nl = pending.find('\n', old); nl != std::string::npos; nl = pending.find('\n', start)) {
      // The view points into `pending` and is valid only during the call; a callback that keeps
      // the text must copy it.
      line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  ::close(*fd);
  // A last line without a newline is still handed out, while a file ending in a newline gives no
  // extra empty line.
  if (!pending.empty()) line(pending);
  return {};
}

// Whoever opens `target` finds the old text or the new text whole, since the rename swaps them in
// one step. Both paths must be on the same file system, or the rename fails.
tl::expected<void, ReplaceFailure> replace_file_through(const fs::path& target, const fs::path& tmp,
                                                         std::string_view text) {
  auto failed = [](bool renaming, int err) {
    return tl::unexpected<ReplaceFailure>(ReplaceFailure{renaming, Error(os_error(err))});
  };
  auto fd = lock_temp(tmp);
  if (!fd) return tl::unexpected<ReplaceFailure>(ReplaceFailure{false, std::move(fd.error())});
  // The name is removed while the lock is still held; once it is released, another writer could be
  // using that file.
  auto give_up = [&](bool renaming, int err) {
    ::unlink(tmp.c_str());
    ::close(*fd);  // releases the lock
    return failed(renaming, err);
  };
  // The mode is narrowed before any text goes in, and the data is synced before the rename, so
  // that a crash cannot leave the target name on unwritten content.
  if (::ftruncate(*fd, 0) != 0 || ::fchmod(*fd, 0600) != 0 || !write_all(*fd, text) || ::fsync(*fd) != 0)
    return give_up(false, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(true, errno);
  // No unlink here: the rename has freed the temporary name, and another writer may have created
  // its own file under it.
  if (::close(*fd) != 0) return failed(false, errno);
  return {};
}

Result<std::optional<FileInfo>> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an answer, not an error: success with an empty optional.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return fail(os_error(errno));
  }
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  // Times before 1970 leave `mtime_ms` at its default. Otherwise 1 s and 500000000 ns give 1500.
  if (st.st_mtim.tv_sec >= 0)
    info.mtime_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::optional<FileInfo>(info);
}

Result<uint64_t> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(os_error(errno));
  // Counts the blocks open to unprivileged users, in fragment units: 1000 blocks of 4096 bytes
  // give 4096000. Both factors are widened first so that the product cannot overflow a narrower
  // type.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Status create_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail("no folder named");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("not a folder");
  }
  if (errno != ENOENT) return fail(os_error(errno));
  // The folders above first; the root or a relative start always exists.
  const fs::path parent = dir.parent_path();
  // The parent of "/" is "/" itself, so this comparison ends the recursion. Folders that already
  // exist keep their modes; only those made here get 0700.
  if (!parent.empty() && parent != dir) {
    if (auto up = create_private_dir(parent); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(err == EEXIST ? std::string("not a folder") : os_error(err));
  }
  // The creation mask may have taken bits away from 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

// Writes in place, unlike replace_file_through: the old text is gone once the file is open, and a
// later failure leaves it empty or partly written.
Status write_private_file(const fs::path& path, std::string_view text) {
  const std::string name = path.filename().string();
  auto failed = [&](int err, std::string_view step) {
    return fail(Error(os_error(err)).context(fmt::format("{} {}", step, name)));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno, "open");
  // A file made earlier with a wider mode is narrowed too.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err, "set the mode of");
  }
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    return failed(err, "write");
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return failed(errno, "write");
  return {};
}

Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(os_error(errno));
}

void AppendFile::close() {
  // The handle is cleared as it is taken, so a second close does nothing and cannot hit a reused
  // descriptor number.
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

Result<AppendFile> AppendFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(os_error(errno));
  return AppendFile(static_cast<intptr_t>(fd));
}

Status AppendFile::append(std::string_view text) {
  if (handle_ == kNoHandle) return fail(os_error(EBADF));
  if (text.empty()) return {};
  const int fd = static_cast<int>(handle_);
  ssize_t n;
  // One write rather than write_all, so that a text goes in as one piece or is taken out again.
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error(errno));
  if (static_cast<size_t>(n) == text.size()) return {};
  // A short write: the file now ends with the `n` bytes written; cut them off.
  auto cut_back_failed = [](int err) { return fail(Error(os_error(err)).context("cut back a partial write")); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return cut_back_failed(errno);
  if (st.st_size < n) return cut_back_failed(EIO);
  // If 30 of 50 bytes reached a file of 100, its size is now 130 and it is cut back to 100.
  if (::ftruncate(fd, st.st_size - n) != 0) return cut_back_failed(errno);
  return fail("short write");
}

// The system drops a lock when its holder dies, so a file that can be locked at once has no live
// writer. Without O_CREAT, a missing file is left missing.
void remove_unheld_temp_file(const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  // Held by a writer: it is in use, not stale.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(tmp.c_str());
  ::close(fd);
}

bool process_running(uint32_t pid) { return ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0; }

std::vector<std::string> tighten_modes(const fs::path& dir, const std::vector<std::string>& files) {
  std::vector<std::string> changed;
  auto tighten = [&](const fs::path& p, const std::string& name, mode_t want) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
    mode_t mode = st.st_mode & 07777;
    // Only group and other bits matter: 0644 & 077 is 044, so a file goes to 0600, while one at
    // 0400 is left alone. Links, other users' files and failed changes are passed over without a
    // report.
    if ((mode & 077) == 0) return;
    if (::chmod(p.c_str(), want) == 0) changed.push_back(fmt::format("{} {:04o} -> {:04o}", name, mode, want));
  };
  tighten(dir, dir.filename().string(), 0700);
  for (const auto& f : files) tighten(dir / f, f, 0600);
  return changed;
}

}  // namespace quill::platform

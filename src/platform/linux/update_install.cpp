// Unpacking an update beside the running per-user copy, switching `current`
// with one rename, and executing the new program.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/linux/process_env.h"
#include "platform/update_install.h"

namespace quill {

namespace fs = std::filesystem;

namespace {

std::string errno_text(const std::string& what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

// An archive entry's path, made relative to the new folder; empty when it
// would land outside it (absolute, or with a ".." part).
std::optional<fs::path> inside_path(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  fs::path p(raw);
  if (p.is_absolute()) return std::nullopt;
  fs::path out;
  for (const auto& part : p) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

// Whether a symbolic link at `entry` (relative to the new folder) with
// `target` stays inside the new folder.
bool link_stays_inside(const fs::path& entry, const char* target) {
  if (!target || !*target) return false;
  fs::path t(target);
  if (t.is_absolute()) return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : t) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

Status copy_data(archive* in, archive* out) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(archive_error_string(in) ? archive_error_string(in) : "read failed");
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
      return fail(archive_error_string(out) ? archive_error_string(out) : "write failed");
  }
}

// Unpacks every entry of `archive` below `dest` (an existing, empty folder
// reached without symbolic links).
Status unpack(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The library's own guards too: no ".." and no writing through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(fmt::format("open {}: {}", archive_path.string(), archive_error_string(in.get())));
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("damaged archive: {}", archive_error_string(in.get())));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto rel = inside_path(raw);
    if (!rel) return fail(fmt::format("archive entry '{}' lies outside the install folder", name));
    if (rel->empty()) {  // the archive's top folder itself
      if (archive_entry_filetype(e) != AE_IFDIR) return fail(fmt::format("archive entry '{}' is not a folder", name));
      continue;
    }
    if (const char* hard = archive_entry_hardlink(e)) {
      auto hrel = inside_path(hard);
      if (!hrel || hrel->empty())
        return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", name, hard));
      archive_entry_set_hardlink(e, (dest / *hrel).c_str());
    } else {
      auto type = archive_entry_filetype(e);
      if (type == AE_IFLNK) {
        if (!link_stays_inside(*rel, archive_entry_symlink(e)))
          return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", name,
                                  archive_entry_symlink(e) ? archive_entry_symlink(e) : ""));
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(fmt::format("archive entry '{}' is neither a file, a folder nor a link", name));
      }
    }
    archive_entry_set_pathname(e, (dest / *rel).c_str());
    // Never set-user-id, set-group-id or writable by others.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) < ARCHIVE_WARN)
      return fail(fmt::format("unpack '{}': {}", name, archive_error_string(out.get())));
    if (archive_entry_size(e) > 0) {
      if (auto c = copy_data(in.get(), out.get()); !c)
        return fail(fmt::format("damaged archive at '{}': {}", name, c.error().outer()));
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(fmt::format("unpack '{}': {}", name, archive_error_string(out.get())));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(fmt::format("unpack: {}", archive_error_string(out.get())));
  return {};
}

// Removes what was made so far when an install fails.
struct Leftovers {
  std::vector<fs::path> paths;
  ~Leftovers() {
    std::error_code ec;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) fs::remove_all(*it, ec);
  }
};

}  // namespace

Status install_update_archive(const fs::path& archive_path, const UpdateInstallTarget& target) {
  if (target.kind == "deb") return fail(std::string(kPackageManagerText));
  if (target.kind != "tar")
    return fail(fmt::format("this copy was installed as '{}', which cannot replace itself", target.kind));
  if (!valid_version_name(target.version))
    return fail(fmt::format("the offered version '{}' cannot name a folder", target.version));
  std::error_code ec;
  fs::path root = fs::canonical(target.root, ec);
  if (ec) return fail(fmt::format("the install folder {}: {}", target.root.string(), ec.message()));
  fs::path current = root / "current";
  auto cur_status = fs::symlink_status(current, ec);
  if (fs::exists(cur_status) && !fs::is_symlink(cur_status))
    return fail(fmt::format("{} is not a link; the copy there cannot be replaced", current.string()));
  if (::access(root.c_str(), W_OK | X_OK) != 0)
    return fail(errno_text(fmt::format("cannot replace the copy in {}", root.string()), errno));

  Leftovers leftovers;
  std::string staging_tmpl = (root / ".incoming-XXXXXX").string();
  if (!::mkdtemp(staging_tmpl.data()))
    return fail(errno_text(fmt::format("cannot replace the copy in {}", root.string()), errno));
  fs::path staging = staging_tmpl;
  leftovers.paths.push_back(staging);
  ::chmod(staging.c_str(), 0755);

  if (auto u = unpack(archive_path, staging); !u) return fail(u.error().context("the update cannot be unpacked"));
  struct stat st {};
  fs::path program = staging / "bin" / "quill-talk";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return fail("the update cannot be unpacked: it holds no program bin/quill-talk");

  // The version folder: the version text, or with a suffix when a folder of
  // that name is there already (the same version installed again).
  fs::path final_dir = root / target.version;
  for (int n = 2; fs::exists(fs::symlink_status(final_dir, ec)); ++n)
    final_dir = root / fmt::format("{}-{}", target.version, n);
  if (::rename(staging.c_str(), final_dir.c_str()) != 0)
    return fail(errno_text(fmt::format("move the update to {}", final_dir.string()), errno));
  leftovers.paths = {final_dir};

  fs::path link;
  for (int tries = 0;; ++tries) {
    link = root / (".current-" + random_suffix());
    if (::symlink(final_dir.filename().c_str(), link.c_str()) == 0) break;
    if (errno != EEXIST || tries > 8) return fail(errno_text(fmt::format("create {}", link.string()), errno));
  }
  leftovers.paths.push_back(link);
  // The switch itself: one rename replaces the link every launcher follows.
  if (::rename(link.c_str(), current.c_str()) != 0)
    return fail(errno_text(fmt::format("switch {} to the update", current.string()), errno));
  leftovers.paths.clear();
  return {};
}

Status restart_program(const std::function<void()>& release_lock, const fs::path& exe,
                       const std::vector<std::string>& args) {
  if (::access(exe.c_str(), X_OK) != 0) return fail(errno_text(fmt::format("restart {}", exe.string()), errno));
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The new process sets up its own environment as this one did.
  auto env = platform::child_environment();
  auto envp = platform::environment_pointers(env);
  if (release_lock) release_lock();
  // Descriptors opened without close-on-exec (the lock's, the display's,
  // libraries') must not reach the new process.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
      int fd = std::atoi(ent->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
  }
  ::execve(exe.c_str(), argv.data(), envp.data());
  return fail(errno_text(fmt::format("restart {}", exe.string()), errno));
}

fs::path running_program() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::vector<std::string> running_arguments() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // NUL-separated, the program path first.
  size_t at = text.find('\0');
  while (at != std::string::npos && at + 1 < text.size()) {
    size_t end = text.find('\0', at + 1);
    args.push_back(text.substr(at + 1, (end == std::string::npos ? text.size() : end) - at - 1));
    at = end;
  }
  return args;
}

}  // namespace quill

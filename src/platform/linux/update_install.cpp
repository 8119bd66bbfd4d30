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
#include <map>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "platform/files.h"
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

// The symbolic links of the new folder, by their path in it, with their
// targets as written.
using Links = std::map<fs::path, std::string>;

// The system's own bound on the links one path may pass through.
constexpr int kMaxLinkHops = 40;

// Where the link target `target`, read in the folder `dir` (relative to the
// new folder), leads when every part that is one of `links` is followed, as
// the system does; nothing when the way leaves the new folder, starts at the
// root, or passes more than kMaxLinkHops links (counted in `hops`). Parts
// that are no link are taken as folders: a way through a file or a missing
// part ends nowhere on the system, so taking it as a folder refuses no less.
std::optional<fs::path> resolve_link(const Links& links, const fs::path& dir, const fs::path& target, int& hops) {
  if (target.empty() || target.has_root_path()) return std::nullopt;
  fs::path at = dir;
  for (const auto& part : target) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at = at.parent_path();
      continue;
    }
    at /= part;
    if (auto link = links.find(at); link != links.end()) {
      if (++hops > kMaxLinkHops) return std::nullopt;
      auto through = resolve_link(links, at.parent_path(), link->second, hops);
      if (!through) return std::nullopt;
      at = *through;
    }
  }
  return at;
}

// Whether a link at `entry` with `target` stays inside the new folder, given
// the links made so far.
bool link_stays_inside(const Links& links, const fs::path& entry, const char* target) {
  if (!target || !*target) return false;
  int hops = 0;
  return resolve_link(links, entry.parent_path(), target, hops).has_value();
}

// The first of `links` that `entry`'s path passes through on its way.
std::optional<fs::path> link_on_the_way(const Links& links, const fs::path& entry) {
  fs::path at;
  for (const auto& part : entry.parent_path()) {
    at /= part;
    if (links.count(at)) return at;
  }
  return std::nullopt;
}

// A size as the error texts give it: whole MiB (rounded down) from 1 MiB on.
std::string size_text(uint64_t bytes) {
  if (bytes >= (1 << 20)) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

// What one unpack may still take of the disk.
struct Budget {
  uint64_t bytes = 0;         // file content allowed in all
  uint64_t used = 0;          // file content taken so far (declared or written, the larger)
  uint64_t entries = 0;       // entries so far
  uint64_t max_entries = 0;   // entries allowed
  std::string over;           // the error text when `bytes` is exceeded

  Status take(uint64_t more) {
    if (more > bytes - used) return fail(over);
    used += more;
    return {};
  }
};

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The library reports a failed write to the disk ("Write failed", with the
// system's reason) as a warning and goes on: on the writing side anything but
// success counts as failure here, or a full disk would leave a cut-off file.
std::string write_error(archive* out) {
  std::string text = archive_error_string(out) ? archive_error_string(out) : "write failed";
  if (archive_errno(out) > 0) text += fmt::format(": {}", std::strerror(archive_errno(out)));
  return text;
}

// Copies the data of the current entry `name`; `declared` bytes of it were
// taken from the budget already, and anything written beyond them is taken
// too.
Status copy_data(archive* in, archive* out, const std::string& name, uint64_t declared, Budget& budget) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN)
      return fail(fmt::format("damaged archive at '{}': {}", name,
                              archive_error_string(in) ? archive_error_string(in) : "read failed"));
    uint64_t end = static_cast<uint64_t>(offset < 0 ? 0 : offset) + size;
    if (end > declared) {
      if (auto ok = budget.take(end - declared); !ok) return ok;
      declared = end;
    }
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_OK)
      return fail(fmt::format("unpack '{}': {}", name, write_error(out)));
  }
}

// Unpacks every entry of `archive` below `dest` (an existing, empty folder
// reached without symbolic links) within `budget`.
Status unpack(const fs::path& archive_path, const fs::path& dest, Budget& budget) {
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
  Links links;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(fmt::format("damaged archive: {}", archive_error_string(in.get())));
    if (++budget.entries > budget.max_entries)
      return fail(fmt::format("it holds more than {} entries", budget.max_entries));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    auto rel = inside_path(raw);
    if (!rel) return fail(fmt::format("archive entry '{}' lies outside the install folder", name));
    if (rel->empty()) {  // the archive's top folder itself
      if (archive_entry_filetype(e) != AE_IFDIR) return fail(fmt::format("archive entry '{}' is not a folder", name));
      continue;
    }
    if (auto link = link_on_the_way(links, *rel))
      return fail(fmt::format("archive entry '{}' lies behind the link '{}'", name, link->string()));
    std::optional<std::string> link_target;  // set when the entry becomes a symbolic link
    uint64_t declared = 0;
    if (const char* hard = archive_entry_hardlink(e)) {
      auto hrel = inside_path(hard);
      if (!hrel || hrel->empty() || link_on_the_way(links, *hrel))
        return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", name, hard));
      // A hard link to a symbolic link is that link again, read from here.
      if (auto l = links.find(*hrel); l != links.end()) {
        if (!link_stays_inside(links, *rel, l->second.c_str()))
          return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", name, hard));
        link_target = l->second;
      }
      archive_entry_set_hardlink(e, (dest / *hrel).c_str());
    } else {
      auto type = archive_entry_filetype(e);
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(e);
        if (!link_stays_inside(links, *rel, target))
          return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", name,
                                  target ? target : ""));
        link_target = target;
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        return fail(fmt::format("archive entry '{}' is neither a file, a folder nor a link", name));
      }
      if (type == AE_IFREG && archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
        declared = static_cast<uint64_t>(archive_entry_size(e));
    }
    // What the header announces is refused before any of it is written.
    if (auto ok = budget.take(declared); !ok) return ok;
    archive_entry_set_pathname(e, (dest / *rel).c_str());
    // Never set-user-id, set-group-id or writable by others.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.get(), e) < ARCHIVE_OK)
      return fail(fmt::format("unpack '{}': {}", name, write_error(out.get())));
    if (archive_entry_size(e) > 0) {
      if (auto c = copy_data(in.get(), out.get(), name, declared, budget); !c) return c;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_OK)
      return fail(fmt::format("unpack '{}': {}", name, write_error(out.get())));
    if (link_target)
      links[*rel] = *link_target;
    else
      links.erase(*rel);
  }
  if (archive_write_close(out.get()) < ARCHIVE_OK) return fail(fmt::format("unpack: {}", write_error(out.get())));
  return {};
}

// Every symbolic link of the unpacked folder `dir`, as the disk holds them
// now that no entry can change them any more, checked once more: a link made
// later can change where an earlier one leads.
Status links_stay_inside(const fs::path& dir) {
  Links links;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    auto target = fs::read_symlink(it->path(), ec);
    if (ec) break;
    links[it->path().lexically_relative(dir)] = target.string();
  }
  if (ec) return fail(fmt::format("read the unpacked folder: {}", ec.message()));
  for (const auto& [path, target] : links)
    if (!link_stays_inside(links, path, target.c_str()))
      return fail(fmt::format("archive entry '{}' links to '{}' outside the install folder", path.string(), target));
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

  // The budget: the cap, and never more than leaves `keep_free` free.
  auto space = platform::free_space(root);
  if (!space) return fail(fmt::format("the free space in {}: {}", root.string(), space.error().chain()));
  const uint64_t room = *space > target.keep_free ? *space - target.keep_free : 0;
  if (room == 0)
    return fail(fmt::format("not enough free space for the update in {}: {} free, and an update leaves {} free",
                            root.string(), size_text(*space), size_text(target.keep_free)));
  Budget budget;
  budget.max_entries = target.max_entries;
  budget.bytes = target.max_unpacked;
  budget.over = fmt::format("it unpacks to more than {}", size_text(target.max_unpacked));
  if (room < budget.bytes) {
    budget.bytes = room;
    budget.over = fmt::format("it needs more than the {} free in {} (an update leaves {} free)", size_text(*space),
                              root.string(), size_text(target.keep_free));
  }

  Leftovers leftovers;
  std::string staging_tmpl = (root / ".incoming-XXXXXX").string();
  if (!::mkdtemp(staging_tmpl.data()))
    return fail(errno_text(fmt::format("cannot replace the copy in {}", root.string()), errno));
  fs::path staging = staging_tmpl;
  leftovers.paths.push_back(staging);
  ::chmod(staging.c_str(), 0755);

  // The whole reason in one text: only the outermost text reaches the page.
  auto unpacked = unpack(archive_path, staging, budget);
  if (unpacked) unpacked = links_stay_inside(staging);
  if (!unpacked) return fail("the update cannot be unpacked: " + unpacked.error().chain());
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

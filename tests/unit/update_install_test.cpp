// Installing an update archive into a per-user install folder, and the
// restart into the new program.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/single_instance.h"
#include "test_util.h"
#include "update_install.h"

namespace fs = std::filesystem;

namespace {

// One entry of a test archive.
struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  unsigned perm = 0644;
  std::string data;  // file content, or a link's target
  bool hardlink = false;
};

// Writes a .tar.gz with exactly `entries` (names as given, unchecked).
void write_archive(const fs::path& file, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, e.perm);
    if (e.hardlink) {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_hardlink(en, e.data.c_str());
      archive_entry_set_size(en, 0);
    } else {
      archive_entry_set_filetype(en, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.data.c_str());
      archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    }
    archive_write_header(a, en);
    if (e.type == AE_IFREG && !e.hardlink && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The tree of a good update.
std::vector<Entry> good_tree() {
  return {{"bin", AE_IFDIR, 0755, ""},
          {"bin/quill-talk", AE_IFREG, 04755, "#!/bin/sh\necho new\n"},
          {"lib/quill-talk/libwork.so", AE_IFREG, 0644, "library"},
          {"lib/quill-talk/libwork.so.1", AE_IFLNK, 0777, "libwork.so"},
          {"share/applications/app.desktop", AE_IFREG, 0644, "[Desktop Entry]\n"}};
}

// An install folder with version 0.6.3 in use.
struct InstallTree {
  quill::test::TempDir tmp;
  fs::path root = tmp.path() / "quill-talk";
  InstallTree() {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root / "0.6.3/bin");
    quill::test::write_file(root / "0.6.3/bin/quill-talk", "#!/bin/sh\necho old\n");
    fs::permissions(root / "0.6.3/bin/quill-talk", fs::perms::owner_all);
    fs::create_directory_symlink("0.6.3", root / "current");
  }
  std::string current() const { return fs::read_symlink(root / "current").string(); }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(root)) out.insert(e.path().filename().string());
    return out;
  }
  quill::UpdateInstallTarget target(std::string version = "0.6.4") const { return {root, version, "tar"}; }
  fs::path archive(const std::vector<Entry>& entries) const {
    auto f = tmp.path() / "update.tar.gz";
    write_archive(f, entries);
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
    return f;
  }
};

TEST(UpdateInstall, GoodArchiveBecomesCurrentBesideTheRunningCopy) {
  InstallTree t;
  auto r = quill::install_update_archive(t.archive(good_tree()), t.target());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(t.current(), "0.6.4");
  EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "0.6.4", "current"}));
  EXPECT_EQ(quill::test::read_file(t.root / "current/bin/quill-talk"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(quill::test::read_file(t.root / "current/lib/quill-talk/libwork.so.1"), "library");
  // The running copy is untouched.
  EXPECT_EQ(quill::test::read_file(t.root / "0.6.3/bin/quill-talk"), "#!/bin/sh\necho old\n");
  // Runnable, but never set-user-id.
  struct stat st {};
  ASSERT_EQ(::stat((t.root / "0.6.4/bin/quill-talk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The same version again gets a folder of its own; the first stays.
  r = quill::install_update_archive(t.archive(good_tree()), t.target());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(t.current(), "0.6.4-2");
  EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "0.6.4", "0.6.4-2", "current"}));
}

TEST(UpdateInstall, FailuresLeaveNothingBehindAndKeepTheRunningCopy) {
  auto good = good_tree();
  auto with = [&](std::vector<Entry> extra) {
    auto v = good;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const InstallTree&)> make;  // writes the archive
    std::string version;
    std::string error;  // part of the error text
  };
  auto entries = [](std::vector<Entry> v) {
    return [v](const fs::path& f, const InstallTree&) { write_archive(f, v); };
  };
  std::vector<Case> cases = {
      {"truncated",
       [&](const fs::path& f, const InstallTree&) {
         // A good archive cut short: the gzip stream ends inside an entry.
         std::vector<Entry> big = good;
         std::string noise;
         uint32_t x = 12345;
         for (int i = 0; i < 200000; ++i) noise += static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
         big.push_back({"share/big.bin", AE_IFREG, 0644, noise});
         write_archive(f, big);
         fs::resize_file(f, fs::file_size(f) / 2);
       },
       "0.6.4", "damaged archive"},
      {"not an archive",
       [](const fs::path& f, const InstallTree&) { quill::test::write_file(f, std::string(4096, '\x5a')); }, "0.6.4",
       "cannot be unpacked"},
      {"dot-dot entry", entries(with({{"../escaped", AE_IFREG, 0644, "x"}})), "0.6.4", "outside the install folder"},
      {"dot-dot inside", entries(with({{"bin/../../escaped", AE_IFREG, 0644, "x"}})), "0.6.4",
       "outside the install folder"},
      {"absolute entry", entries(with({{"/tmp/quill-escaped", AE_IFREG, 0644, "x"}})), "0.6.4",
       "outside the install folder"},
      {"link leading out", entries(with({{"lib/out", AE_IFLNK, 0777, "../../escaped"}})), "0.6.4",
       "outside the install folder"},
      {"absolute link", entries(with({{"lib/passwd", AE_IFLNK, 0777, "/etc/passwd"}})), "0.6.4",
       "outside the install folder"},
      {"hard link leading out", entries(with({{"lib/hard", AE_IFREG, 0644, "../escaped", true}})), "0.6.4",
       "outside the install folder"},
      {"device", entries(with({{"lib/fifo", AE_IFIFO, 0644, ""}})), "0.6.4", "neither a file"},
      {"no program", entries({{"lib/quill-talk/libwork.so", AE_IFREG, 0644, "library"}}), "0.6.4",
       "holds no program bin/quill-talk"},
      {"version naming a path", entries(good), "../0.6.4", "cannot name a folder"},
      {"version naming the link", entries(good), "current", "cannot name a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    auto f = t.tmp.path() / "update.tar.gz";
    c.make(f, t);
    auto r = quill::install_update_archive(f, t.target(c.version));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_EQ(t.current(), "0.6.3");
    EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "current"}));
    EXPECT_FALSE(fs::exists(t.tmp.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/quill-escaped"));
  }
}

TEST(UpdateInstall, SystemPackageIsRefusedWithWhereToUpdateIt) {
  InstallTree t;
  auto target = t.target();
  target.kind = "deb";
  auto r = quill::install_update_archive(t.archive(good_tree()), target);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("system package"), std::string::npos) << r.error().chain();
  EXPECT_NE(r.error().chain().find("system's package manager"), std::string::npos) << r.error().chain();
  EXPECT_EQ(t.current(), "0.6.3");
  EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "current"}));
}

// Runs `f` as a user who cannot write `dir` (root drops to nobody in a child
// process; anyone else loses the write permission) and returns its error text.
std::string as_user_without_write(const fs::path& dir, const std::function<quill::Status()>& f) {
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove);
    auto r = f();
    fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add);
    return r ? "" : r.error().chain();
  }
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    std::string text = "setuid failed";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto r = f();
      text = r ? "" : r.error().chain();
    }
    if (::write(p[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST(UpdateInstall, FolderTheUserCannotWriteFailsClearly) {
  InstallTree t;
  auto archive = t.archive(good_tree());
  auto text = as_user_without_write(t.root, [&] { return quill::install_update_archive(archive, t.target()); });
  EXPECT_NE(text.find("cannot replace the copy in " + fs::canonical(t.root).string()), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  EXPECT_EQ(t.current(), "0.6.3");
  EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "current"}));
}

TEST(UpdateInstall, ProgramPathGoesThroughCurrent) {
  InstallTree t;
  auto exe = fs::canonical(t.root / "current/bin/quill-talk");
  EXPECT_EQ(exe, fs::canonical(t.root) / "0.6.3/bin/quill-talk");
  auto root = quill::per_user_install_root(exe);
  ASSERT_TRUE(root) << root.error().chain();
  EXPECT_EQ(*root, fs::canonical(t.root));
  EXPECT_EQ(quill::stable_program_path(exe), fs::canonical(t.root) / "current/bin/quill-talk");

  // A copy that `current` does not lead to (an older version still on
  // disk), and a program outside any install folder, keep their own path.
  fs::create_directories(t.root / "0.6.2/bin");
  quill::test::write_file(t.root / "0.6.2/bin/quill-talk", "old");
  auto older = fs::canonical(t.root / "0.6.2/bin/quill-talk");
  EXPECT_FALSE(quill::per_user_install_root(older));
  EXPECT_EQ(quill::stable_program_path(older), older);
  EXPECT_EQ(quill::stable_program_path("/usr/bin/quill-talk"), fs::path("/usr/bin/quill-talk"));
}

TEST(Restart, ReleasesTheLockAndRunsTheProgramWithTheSameArguments) {
  quill::test::TempDir tmp;
  auto out = tmp.path() / "out.txt";
  auto lock_file = tmp.path() / "app.test.lock";
  auto program = tmp.path() / "new-program";
  // The new program: whether the instance lock is free, then its arguments.
  quill::test::write_file(program,
                          "#!/bin/sh\nout=$1; lock=$2; shift 2\n"
                          "if flock -n \"$lock\" true; then echo free; else echo held; fi > \"$out\"\n"
                          "printf '<%s>\\n' \"$@\" >> \"$out\"\n");
  fs::permissions(program, fs::perms::owner_all);

  pid_t child = ::fork();
  if (child == 0) {
    quill::SingleInstanceOptions opt;
    opt.dir = tmp.path();
    opt.app_id = "app.test";
    auto claim = quill::claim_single_instance(opt, {{"x"}, "/"});
    if (!claim || !std::holds_alternative<std::unique_ptr<quill::InstanceLock>>(*claim)) ::_exit(3);
    auto lock = std::move(std::get<std::unique_ptr<quill::InstanceLock>>(*claim));
    auto r = quill::restart_program(
        [&] {
          quill::test::write_file(tmp.path() / "released", "yes");
          lock.reset();
        },
        program,
                                    {out.string(), lock_file.string(), "two words", "--autostart"});
    ::_exit(r ? 4 : 5);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(quill::test::read_file(out), "free\n<two words>\n<--autostart>\n");
  EXPECT_EQ(quill::test::read_file(tmp.path() / "released"), "yes");
}

TEST(Restart, ProgramThatCannotRunKeepsTheLock) {
  quill::test::TempDir tmp;
  bool released = false;
  auto r = quill::restart_program([&] { released = true; }, tmp.path() / "missing", {"a"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("missing"), std::string::npos) << r.error().chain();
  EXPECT_FALSE(released);
}

}  // namespace

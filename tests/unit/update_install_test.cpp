// Installing an update archive into a per-user install folder, and the
// restart into the new program.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include <fmt/format.h>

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

// A plain tar (no compression) of one file whose header announces `size`
// bytes while only `data` follows: what a package unpacking to far more than
// it holds looks like, without making the bytes.
void write_announcing_tar(const fs::path& file, const std::string& name, uint64_t size, const std::string& data) {
  std::string h(512, '\0');
  auto put = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  put(0, name);
  put(100, "0000755");
  put(108, "0000000");
  put(116, "0000000");
  put(124, fmt::format("{:011o}", size));
  put(136, fmt::format("{:011o}", 1700000000));
  put(148, "        ");
  h[156] = '0';
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  std::string body = h + data + std::string((512 - data.size() % 512) % 512, '\0') + std::string(1024, '\0');
  quill::test::write_file(file, body);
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
    std::function<void(quill::UpdateInstallTarget&)> adjust = {};  // limits of the install, when set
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
      // A chain of links, each inside by its text: `up` leads to "a", so
      // `esc` leads two folders above the new one.
      {"link through a link leading out",
       entries(with({{"a/b/c/d/e/f/g/h/up", AE_IFLNK, 0777, "../../../../../../.."},
                     {"esc", AE_IFLNK, 0777, "a/b/c/d/e/f/g/h/up/../.."}})),
       "0.6.4", "links to 'a/b/c/d/e/f/g/h/up/../..' outside the install folder"},
      // A link made later changes where an earlier one leads.
      {"link turned outward by a later link",
       entries(with({{"share/x", AE_IFLNK, 0777, "../lib/y/../.."}, {"lib/y", AE_IFLNK, 0777, "."}})), "0.6.4",
       "links to '../lib/y/../..' outside the install folder"},
      // A hard link to a link is that link read from another folder.
      {"hard link to a link",
       entries(with({{"lib/a/up", AE_IFLNK, 0777, "../.."}, {"up", AE_IFREG, 0644, "lib/a/up", true}})), "0.6.4",
       "links to 'lib/a/up' outside the install folder"},
      {"entry behind a link",
       entries(with({{"lib/alias", AE_IFLNK, 0777, "../share"}, {"lib/alias/extra", AE_IFREG, 0644, "x"}})), "0.6.4",
       "archive entry 'lib/alias/extra' lies behind the link 'lib/alias'"},
      // 2 GiB announced, a few bytes there: refused before any is written.
      {"file beyond the cap",
       [](const fs::path& f, const InstallTree&) {
         write_announcing_tar(f, "bin/quill-talk", uint64_t{2} << 30, "#!/bin/sh\n");
       },
       "0.6.4", "the update cannot be unpacked: it unpacks to more than 1024 MiB"},
      {"content beyond a small budget", entries(with({{"share/big.bin", AE_IFREG, 0644, std::string(300000, 'z')}})),
       "0.6.4", "the update cannot be unpacked: it unpacks to more than 262144 bytes",
       [](quill::UpdateInstallTarget& t) { t.max_unpacked = 256 << 10; }},
      {"more entries than allowed", entries(good), "0.6.4",
       "the update cannot be unpacked: it holds more than 4 entries",
       [](quill::UpdateInstallTarget& t) { t.max_entries = 4; }},
      {"less free space than an update leaves", entries(good), "0.6.4", "not enough free space for the update in",
       [](quill::UpdateInstallTarget& t) { t.keep_free = uint64_t{1} << 62; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree t;
    auto f = t.tmp.path() / "update.tar.gz";
    c.make(f, t);
    auto target = t.target(c.version);
    if (c.adjust) c.adjust(target);
    auto r = quill::install_update_archive(f, target);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_EQ(t.current(), "0.6.3");
    EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "current"}));
    EXPECT_FALSE(fs::exists(t.tmp.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/quill-escaped"));
  }
}

// Runs `f` in a child process after `prepare` and returns its error text
// (empty on success); "prepare failed" when `prepare` says false.
std::string in_child(const std::function<bool()>& prepare, const std::function<quill::Status()>& f) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    std::string text = "prepare failed";
    if (prepare()) {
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

// A write the system refuses (here a file size limit; a full disk alike)
// fails the install: the library reports it only as a warning.
TEST(UpdateInstall, AFailedWriteFailsTheInstallAndLeavesNothing) {
  InstallTree t;
  auto tree = good_tree();
  tree.push_back({"lib/quill-talk/libbig.so", AE_IFREG, 0644, std::string(1 << 20, 'b')});
  auto archive = t.archive(tree);
  auto text = in_child(
      [] {
        // Over the limit a write fails with "File too large" instead of
        // ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{256 << 10, 256 << 10};
        return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
      },
      [&] { return quill::install_update_archive(archive, t.target()); });
  EXPECT_NE(
      text.find("the update cannot be unpacked: unpack 'lib/quill-talk/libbig.so': Write failed: File too large"),
      std::string::npos)
      << text;
  EXPECT_EQ(t.current(), "0.6.3");
  EXPECT_EQ(t.names(), (std::set<std::string>{"0.6.3", "current"}));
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
  return in_child([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }, f);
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

// The Linux side of the OS seam: appends, private folders and files, file
// facts, the atomic replace's error paths, random bytes, local time, the
// wake pipe, thread names and the OS version. Linux only.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "os_info.h"
#include "platform/files.h"
#include "platform/linux/os_release.h"
#include "platform/local_time.h"
#include "platform/random.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "platform/wake_pipe.h"
#include "test_util.h"

using namespace quill;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sets the process's file-creation mask for the life of the object.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

// Limits the size of files the process writes; writes past it come up short.
struct ScopedFileSizeLimit {
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);
  }
  struct sigaction old_action {};
  rlimit old_limit{};
};

TEST(PrivateFolder, NewFoldersAre0700WhateverTheMask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    test::TempDir tmp;
    ScopedUmask umask(mask);
    const fs::path dir = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_private_dir(dir)) << std::oct << mask;
    for (const fs::path& p : {tmp.path() / "a", tmp.path() / "a" / "b", dir})
      EXPECT_EQ(mode_of(p), 0700u) << p << " mask " << std::oct << mask;
    // Made again: nothing to do, no error.
    EXPECT_TRUE(platform::create_private_dir(dir));
  }
}

TEST(PrivateFolder, AnExistingFolderKeepsItsModeAndAFileInTheWayIsAnError) {
  test::TempDir tmp;
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(platform::create_private_dir(shared));
  EXPECT_EQ(mode_of(shared), 0755u);

  test::write_file(tmp.path() / "file", "x");
  auto in_the_way = platform::create_private_dir(tmp.path() / "file");
  ASSERT_FALSE(in_the_way);
  EXPECT_EQ(in_the_way.error().chain(), "not a folder");
  auto below_a_file = platform::create_private_dir(tmp.path() / "file" / "sub");
  ASSERT_FALSE(below_a_file);
  EXPECT_EQ(below_a_file.error().chain(), "Not a directory");
}

TEST(AppendFile, WritersOfWholeLinesNeverInterleave) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "log";
  constexpr int kWriters = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer with a descriptor of its own, as separate processes have.
      auto file = platform::AppendFile::open(path);
      ASSERT_TRUE(file);
      const std::string line = std::string(4000, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(file->append(line));
    });
  }
  for (auto& t : writers) t.join();
  const std::string text = test::read_file(path);
  ASSERT_EQ(text.size(), size_t{kWriters} * kLines * 4001);
  for (size_t at = 0; at < text.size(); at += 4001) {
    const char c = text[at];
    ASSERT_EQ(text.compare(at, 4000, std::string(4000, c)), 0) << "line at " << at;
    ASSERT_EQ(text[at + 4000], '\n');
  }
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(AppendFile, AShortWriteIsCutBackAndTheNextAppendStartsClean) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "log";
  auto file = platform::AppendFile::open(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append("first\n"));
  {
    ScopedFileSizeLimit limit(10);
    auto cut = file->append("second line\n");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().chain(), "short write");
  }
  EXPECT_EQ(test::read_file(path), "first\n");
  ASSERT_TRUE(file->append("third\n"));
  EXPECT_EQ(test::read_file(path), "first\nthird\n");

  auto folder = platform::AppendFile::open(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain(), "Is a directory");
}

TEST(PrivateFile, WrittenInPlaceNarrowedAndNeverThroughALink) {
  test::TempDir tmp;
  const fs::path path = tmp.path() / "auth.json";
  test::write_file(path, "old content that is longer");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(platform::write_private_file(path, "new"));
  EXPECT_EQ(test::read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);

  const fs::path target = tmp.path() / "target";
  test::write_file(target, "kept");
  const fs::path link = tmp.path() / "link.json";
  fs::create_symlink(target, link);
  auto through = platform::write_private_file(link, "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().outer(), "open link.json");
  EXPECT_EQ(test::read_file(target), "kept");

  ASSERT_TRUE(platform::remove_file(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(platform::remove_file(path));  // already gone
}

TEST(FileFacts, MissingRegularAndFolder) {
  test::TempDir tmp;
  auto missing = platform::file_info(tmp.path() / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto below_missing = platform::file_info(tmp.path() / "none" / "x");
  ASSERT_TRUE(below_missing);
  EXPECT_FALSE(*below_missing);

  const fs::path file = tmp.path() / "f";
  test::write_file(file, "12345");
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(file, when);
  auto info = platform::file_info(file);
  ASSERT_TRUE(info && *info);
  EXPECT_TRUE((*info)->regular);
  EXPECT_FALSE((*info)->directory);
  EXPECT_EQ((*info)->size, 5u);
  const auto want_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(when).time_since_epoch())
                           .count();
  EXPECT_EQ((*info)->mtime_ms, want_ms);

  auto dir = platform::file_info(tmp.path());
  ASSERT_TRUE(dir && *dir);
  EXPECT_TRUE((*dir)->directory);
  EXPECT_FALSE((*dir)->regular);
}

// Every way the replace can fail gives its descriptors back and leaves no
// temporary file.
TEST(AtomicReplace, EveryFailureClosesTheTemporaryFile) {
  test::TempDir tmp;
  const fs::path tmp_file = tmp.path() / "x.tmp";
  const size_t before = open_descriptors();

  // The rename fails: a non-empty folder stands where the file goes.
  const fs::path folder = tmp.path() / "folder";
  fs::create_directories(folder / "inside");
  auto rename = platform::replace_file_through(folder, tmp_file, "text");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().renaming);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(tmp_file));

  // The write fails part-way.
  {
    ScopedFileSizeLimit limit(4);
    auto write = platform::replace_file_through(tmp.path() / "x", tmp_file, "longer than four");
    ASSERT_FALSE(write);
    EXPECT_FALSE(write.error().renaming);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(tmp_file));
  EXPECT_FALSE(fs::exists(tmp.path() / "x"));

  // The temporary file cannot be opened.
  auto open = platform::replace_file_through(tmp.path() / "x", tmp.path() / "missing" / "x.tmp", "text");
  ASSERT_FALSE(open);
  EXPECT_FALSE(open.error().renaming);
  EXPECT_EQ(open_descriptors(), before);

  // And the success path too.
  ASSERT_TRUE(platform::replace_file_through(tmp.path() / "x", tmp_file, "text"));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(test::read_file(tmp.path() / "x"), "text");
}

TEST(RandomBytes, FillTheBufferAndDiffer) {
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(platform::random_bytes(a));
  ASSERT_TRUE(platform::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(platform::random_bytes(std::span<unsigned char>()));
}

TEST(LocalTime, FollowsTheZoneSetting) {
  struct Case {
    const char* tz;
    int64_t secs;
    platform::LocalTime want;
  } cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0, 0}},
      {"CST-8", 1740816930, {2025, 3, 1, 16, 15, 30, 8 * 3600}},
      {"EST5EDT,M3.2.0,M11.1.0", 1752000000, {2025, 7, 8, 14, 40, 0, -4 * 3600}},
      {"EST5EDT,M3.2.0,M11.1.0", 1740816930, {2025, 3, 1, 3, 15, 30, -5 * 3600}},
      {"UTC0", -1, {1969, 12, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TZ", c.tz);
    platform::reload_time_zone();
    auto got = platform::local_time(c.secs);
    ASSERT_TRUE(got) << c.tz;
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second, got->utc_offset),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second,
                       c.want.utc_offset))
        << c.tz << " " << c.secs;
  }
  platform::reload_time_zone();
}

TEST(WakePipe, WaitsUntilSignalledThenStaysSignalled) {
  auto pipe = platform::make_wake_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->receiver.wait_for(std::chrono::milliseconds(0)));
  std::thread sender([s = std::move(pipe->sender)]() mutable { s.signal(); });
  EXPECT_TRUE(pipe->receiver.wait_for(std::chrono::seconds(10)));
  sender.join();
  EXPECT_TRUE(pipe->receiver.wait_for(std::chrono::milliseconds(0)));

  // Destroying the sender is the signal too.
  auto second = platform::make_wake_pipe();
  ASSERT_TRUE(second);
  { platform::WakeSender gone = std::move(second->sender); }
  EXPECT_TRUE(second->receiver.wait_for(std::chrono::milliseconds(0)));
}

// A socket of the seam is close-on-exec from its creation; a socket the
// system refuses is reported with the system's error.
TEST(PrivateSocket, CloseOnExecFromItsCreationAndRefusalsCarryTheError) {
  std::error_code ec;
  platform::NativeSocket s = platform::open_private_socket(AF_INET, SOCK_STREAM, 0, ec);
  ASSERT_NE(s, platform::kNoSocket) << ec.message();
  EXPECT_FALSE(ec);
  int flags = ::fcntl(static_cast<int>(s), F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
  platform::close_socket(s);
  EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFD), -1);

  EXPECT_EQ(platform::open_private_socket(-1, SOCK_STREAM, 0, ec), platform::kNoSocket);
  EXPECT_EQ(ec.value(), EAFNOSUPPORT);
}

TEST(OsVersion, LinuxFromOsReleaseElseTheKernel) {
  auto linux_description = [](std::string_view os_release, std::string_view kernel) {
    auto v = platform::linux_os_version(os_release, kernel);
    return describe_os(v.type, v.name, v.version);
  };
  EXPECT_EQ(linux_description("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                              "VERSION_ID=\"12\"\n",
                              "6.1.0-18-amd64"),
            "Debian GNU/Linux 12");
  EXPECT_EQ(linux_description("NAME=Arch\n", "6.7.1"), "Linux 6.7.1");
  EXPECT_EQ(linux_description("", "6.7.1"), "Linux 6.7.1");
}

TEST(ThreadName, TheSystemShowsTheFirst15Bytes) {
  std::string shown;
  std::thread t([&] {
    platform::name_current_thread("audio-device-notifier");
    const auto tid = static_cast<long>(::syscall(SYS_gettid));
    shown = test::read_file(fs::path("/proc/self/task") / std::to_string(tid) / "comm");
  });
  t.join();
  EXPECT_EQ(shown, "audio-device-no\n");
}

}  // namespace

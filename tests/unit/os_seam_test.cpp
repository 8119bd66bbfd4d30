// The Linux side of the OS seam: file modes of private folders and files,
// short writes under a file size limit, the atomic replace's descriptors,
// thread names and the OS version. Linux only (the parts every platform
// shares are in os_seam_common_test.cpp).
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

// The per-user files against special files, killed writers, symbolic links
// and loose modes.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <random>

#include "auth.h"
#include "config.h"
#include "fakes/fake_secret_store.h"
#include "learn.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "stats.h"
#include "terms.h"
#include "test_util.h"
#include "user_folder.h"

using namespace quill;
namespace fs = std::filesystem;

namespace {

struct UserFiles : ::testing::Test {
  test::TempDir tmp;
  test::ScopedDataHome data{tmp.path() / "data"};
  fs::path dir() const { return tmp.path() / "data" / "quill-talk"; }

  std::vector<std::string> names_in(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// What sits where a file is expected: each is refused at once, never read
// until memory runs out or waited on forever.
enum class Special { Fifo, DevZero, Folder, TooLarge };
void make_special(const fs::path& p, Special kind, size_t cap) {
  fs::create_directories(p.parent_path());
  switch (kind) {
#ifdef _WIN32
    case Special::Fifo:
    case Special::DevZero: FAIL() << "no such file on Windows"; break;
#else
    case Special::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    case Special::DevZero: fs::create_symlink("/dev/zero", p); break;
#endif
    case Special::Folder: fs::create_directories(p); break;
    case Special::TooLarge: test::write_file(p, std::string(cap + 1, ' ')); break;
  }
}
std::string expected_error(Special kind, size_t cap) {
  if (kind == Special::TooLarge) return fmt::format("file too large (more than {} bytes)", cap);
  return "not a regular file";
}
#ifdef _WIN32
// Windows has neither named pipes in the file system nor /dev/zero.
const Special kSpecials[] = {Special::Folder, Special::TooLarge};
#else
const Special kSpecials[] = {Special::Fifo, Special::DevZero, Special::Folder, Special::TooLarge};
#endif

int current_pid() {
#ifdef _WIN32
  return ::_getpid();
#else
  return ::getpid();
#endif
}

TEST_F(UserFiles, ASpecialConfigFileIsAReadError) {
  for (Special kind : kSpecials) {
    fs::remove_all(dir());
    make_special(dir() / "config.toml", kind, platform::kSettingsFileCap);
    auto cfg = load_config();
    ASSERT_FALSE(cfg) << static_cast<int>(kind);
    EXPECT_EQ(cfg.error().chain(), "read config: " + expected_error(kind, platform::kSettingsFileCap));
    EXPECT_FALSE(update_config([](AppConfig& c) { c.auto_enter = true; })) << static_cast<int>(kind);
  }
}

TEST_F(UserFiles, ASpecialSessionTermOrHistoryFileReadsAsNothing) {
  test::FakeSecretStore secrets(test::FakeSecretStore::Mode::Silent);
  SessionFile session([&]() -> Result<fs::path> { return dir() / "auth.json"; }, secrets);
  const auto now = std::chrono::system_clock::now();
  // The same places hold readable files first, so a reader that read nothing
  // at all would fail here.
  fs::create_directories(dir());
  const AuthSession stored{"tok", "oid", "nick", "https://a.example/p.png"};
  test::write_file(dir() / "auth.json", serialize_session_file(stored, stored.session_token));
  ASSERT_EQ(session.load(), stored);
  test::write_file(dir() / "user_terms.toml", "terms = [\"Kubernetes\"]\n");
  ASSERT_EQ(load_user_terms(dir() / "user_terms.toml").terms, std::vector<std::string>{"Kubernetes"});
  ASSERT_EQ(load_learn_terms(dir() / "user_terms.toml").terms, std::vector<std::string>{"Kubernetes"});
  test::write_file(dir() / "history.jsonl", "{}\n{}\n");
  ASSERT_EQ(count_history_records(dir() / "history.jsonl"), 2u);
  for (Special kind : kSpecials) {
    fs::remove_all(dir());
    make_special(dir() / "auth.json", kind, platform::kSessionFileCap);
    EXPECT_FALSE(session.load()) << static_cast<int>(kind);
    make_special(dir() / "user_terms.toml", kind, platform::kTermFileCap);
    EXPECT_TRUE(load_user_terms(dir() / "user_terms.toml").terms.empty()) << static_cast<int>(kind);
    EXPECT_TRUE(load_learn_terms(dir() / "user_terms.toml").terms.empty()) << static_cast<int>(kind);
    auto read = read_user_terms_file(dir() / "user_terms.toml");
    ASSERT_FALSE(read) << static_cast<int>(kind);
    EXPECT_EQ(read.error().chain(), expected_error(kind, platform::kTermFileCap));
    if (kind != Special::TooLarge) {
      make_special(dir() / "history.jsonl", kind, 0);
      EXPECT_EQ(count_history_records(dir() / "history.jsonl"), 0u) << static_cast<int>(kind);
      EXPECT_EQ(stats::summarize_history(dir() / "history.jsonl", now), stats::StatsSummary{}) << static_cast<int>(kind);
    }
  }
}

#ifndef _WIN32  // a named pipe in the file system, and the program's Linux environment
TEST_F(UserFiles, AStartWithAPipeAsConfigEndsAtOnceWithTheError) {
  make_special(dir() / "config.toml", Special::Fifo, 0);
  auto r = test::run_process({QUILL_BINARY},
                             {"XDG_DATA_HOME=" + (tmp.path() / "data").string(), "HOME=" + tmp.path().string(),
                              "PATH=/usr/bin:/bin"},
                             tmp.path(), 60000);  // a cap for a hung start, not a speed goal
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "Error: read config: not a regular file\n");
}
#endif

TEST_F(UserFiles, HistoryIsStreamedWithoutACap) {
  fs::create_directories(dir());
  std::string long_line(300'000, 'x');  // spans many reads
  test::write_file(dir() / "history.jsonl", long_line + "\n\n \n" + long_line + "\n" + long_line);
  EXPECT_EQ(count_history_records(dir() / "history.jsonl"), 3u);
  std::vector<size_t> sizes;
  ASSERT_TRUE(platform::for_each_line(dir() / "history.jsonl", [&](std::string_view l) { sizes.push_back(l.size()); }));
  EXPECT_EQ(sizes, (std::vector<size_t>{300'000, 0, 1, 300'000, 300'000}));
}

// Writers killed at random moments while they write leave the settings
// parsable and, after the start-up tidy, no temporary file.
#ifndef _WIN32  // the writers are forked processes
TEST_F(UserFiles, KilledWritersLeaveNoTemporaryFiles) {
  ASSERT_TRUE(load_config());
  std::mt19937 rng(7);
  // Each writer says when its first write is done, so that every kill lands
  // among writes rather than before the first one; with one fixed temporary
  // name the number of kills does not change what can be left.
  for (int i = 0; i < 100; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (int n = 0;; ++n) {
        (void)update_config([&](AppConfig& c) { c.ptt_key = "F" + std::to_string(n % 12 + 1); });
        if (n == 0) {
          (void)!::write(ready[1], "w", 1);
          ::close(ready[1]);
        }
      }
    }
    ::close(ready[1]);
    // A child that never reports (it cannot, short of a fault) is killed
    // all the same after a while rather than hanging the test.
    pollfd p{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "writer " << i << " never wrote";
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 400)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(load_config()) << "after kill " << i;
  }
  EXPECT_LE(names_in(dir()).size(), 2u);  // at most the one fixed temporary name
  tidy_user_folder();
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"config.toml"}));
  ASSERT_TRUE(update_config([](AppConfig& c) { c.auto_enter = true; }));
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"config.toml"}));
}
#endif

TEST_F(UserFiles, TemporaryFilesOfOlderWritersAreRemovedAtStart) {
  ASSERT_TRUE(load_config());
  test::write_file(dir() / "config.toml.tmp", "x");
  test::write_file(dir() / "config.toml.tmp999999999", "x");  // no such process
  test::write_file(dir() / fmt::format("config.toml.tmp{}", current_pid()), "x");  // a live writer
  tidy_user_folder();
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"config.toml", fmt::format("config.toml.tmp{}", current_pid())}));
}

#ifndef _WIN32  // symbolic links: mingw's C++ library does not make them, Windows asks a privilege
TEST_F(UserFiles, ALinkedConfigStaysALinkAndItsTargetChanges) {
  fs::create_directories(dir());
  fs::create_directories(tmp.path() / "dotfiles" / "q");
  fs::path target = tmp.path() / "dotfiles" / "q" / "config.toml";
  test::write_file(target, "ptt_key = \"F8\"\n");
  fs::create_symlink("../../dotfiles/q/config.toml", dir() / "config.toml");  // relative, as dotfile tools make them
  ASSERT_TRUE(update_config([](AppConfig& c) { c.auto_enter = true; }));
  ASSERT_TRUE(fs::is_symlink(dir() / "config.toml"));
  auto cfg = load_config();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->auto_enter);
  EXPECT_EQ(cfg->ptt_key, "F8");
  EXPECT_NE(test::read_file(target).find("auto_enter = true"), std::string::npos);
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"config.toml"}));
  EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string>{"config.toml"}));
}
#endif

#ifndef _WIN32  // file modes, sockets and close-on-exec exist on Linux only
TEST_F(UserFiles, LooseModesAreTightenedOnce) {
  auto set_mode = [](const fs::path& p, unsigned mode) { fs::permissions(p, static_cast<fs::perms>(mode)); };
  fs::create_directories(dir());
  set_mode(dir(), 0755);
  test::write_file(dir() / "auth.json", "{}");
  set_mode(dir() / "auth.json", 0644);
  test::write_file(dir() / "history.jsonl", "");
  set_mode(dir() / "history.jsonl", 0600);
  test::write_file(tmp.path() / "shared.txt", "");
  set_mode(tmp.path() / "shared.txt", 0644);
  fs::create_symlink(tmp.path() / "shared.txt", dir() / "debug.log");  // not ours to change
  EXPECT_EQ(tidy_user_folder(), (std::vector<std::string>{"quill-talk 0755 -> 0700", "auth.json 0644 -> 0600"}));
  EXPECT_EQ(test::mode_of(dir()), 0700u);
  EXPECT_EQ(test::mode_of(dir() / "auth.json"), 0600u);
  EXPECT_EQ(test::mode_of(tmp.path() / "shared.txt"), 0644u);
  EXPECT_TRUE(tidy_user_folder().empty());
}
#endif

}  // namespace

#ifndef _WIN32
namespace {
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
}  // namespace

// A library's sockets made without close-on-exec get it; sockets that were
// open before, and descriptors that are not sockets, are left as they are.
TEST(CloseOnExec, OnlyTheSocketsOpenedMeanwhileGetTheFlag) {
  int older[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, older), 0);
  int pair[2] = {-1, -1}, pipe_fds[2] = {-1, -1};
  int marked = platform::with_new_sockets_close_on_exec([&] {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(::pipe(pipe_fds), 0);
  });
  EXPECT_EQ(marked, 2);
  EXPECT_TRUE(close_on_exec(pair[0]));
  EXPECT_TRUE(close_on_exec(pair[1]));
  EXPECT_FALSE(close_on_exec(older[0]));
  EXPECT_FALSE(close_on_exec(pipe_fds[0]));
  for (int fd : {older[0], older[1], pair[0], pair[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}
#endif  // !_WIN32

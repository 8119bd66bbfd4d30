// The Windows back ends that need no desktop: text conversion, command
// lines, known folders, the Run-key entry, the protected session token and
// the single-instance hand-over. Run under Windows or wine.
#include <gtest/gtest.h>

#include "platform/windows/win.h"
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/autostart.h"
#include "platform/known_folders.h"
#include "platform/single_instance.h"
#include "platform/windows/command_line.h"
#include "platform/windows/dpapi_store.h"
#include "platform/windows/wide.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace win = platform::win;

// Runs the helpers against the real system: text and command lines are converted and turned back,
// the autostart entry goes through the registry, tokens are sealed into files, and a second launch
// talks to the first over a pipe. Tests that need files take a folder from here. It is emptied
// first, and its path holds the process id, so two runs at once do not share it. The instance
// tests build on options for their slot and on Received, which gathers the hand-overs for the test
// thread to wait on.
std::filesystem::path fresh_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("quill-wintest-" + std::to_string(GetCurrentProcessId())) / name;
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// What CommandLineToArgvW makes of a command line.
std::vector<std::wstring> split(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(argv, argv + n);
  // The array and its strings are one block, so a single LocalFree releases both. The strings have
  // been copied into out by then.
  LocalFree(argv);
  return out;
}

TEST(WideText, RoundTripsChineseAndEmoji) {
  std::string s = "按住说话 héllo 😀";
  std::wstring w = win::to_wide(s);
  EXPECT_EQ(w, L"按住说话 héllo \U0001F600");
  // Four characters, a space, five letters, a space and two units for the emoji.
  EXPECT_EQ(w.size(), 13u);  // the emoji is a surrogate pair
  EXPECT_EQ(win::to_utf8(w), s);
  EXPECT_EQ(win::to_wide(""), L"");
}

TEST(WideText, BrokenInputBecomesReplacementCharacters) {
  // The literal is split because the b would otherwise be read as part of the hex escape.
  EXPECT_EQ(win::to_wide("a\xff" "b"), L"a\uFFFDb");
  // 0xD800 is the first half of a surrogate pair without its second. The three bytes expected are
  // U+FFFD in UTF-8.
  EXPECT_EQ(win::to_utf8(std::wstring(L"x") + wchar_t(0xD800) + L"y"), "x\xEF\xBF\xBDy");
}

TEST(WideText, SystemErrorTextIsTheSystemsSentence) {
  std::string t = win::system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(t.empty());
  // The number form is the fallback for codes without a system text, as in the last check.
  EXPECT_EQ(t.find("error 0x"), std::string::npos);
  EXPECT_NE(t.back(), '\n');
  EXPECT_EQ(win::system_error_text(0x2badbeef), "error 0x2badbeef");
}

TEST(CommandLine, SplitsBackIntoTheSameArguments) {
  // These are the arguments that plain joining would spoil: an empty one would vanish, a space or
  // tab would split one in two, and backslashes change their meaning in front of a quote.
  const std::vector<std::wstring> cases[] = {
      {L"--autostart"},
      {L"two words", L""},
      {L"quote\"inside", L"trailing\\", L"back\\\\slashes\\\"q"},
      {L"tab\there", L"中文 参数", L"plain"},
  };
  const std::wstring exe = L"C:\\Program Files\\quill talk\\quill-talk.exe";
  for (const auto& args : cases) {
    auto got = split(win::command_line(exe, args));
    ASSERT_EQ(got.size(), args.size() + 1);
    EXPECT_EQ(got[0], exe);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(got[i + 1], args[i]) << i;
  }
  EXPECT_EQ(win::quote_argument(L"plain"), L"plain");
}

TEST(KnownFolders, LocalAppDataIsTheUsersFolder) {
  auto p = platform::local_app_data();
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::filesystem::is_directory(*p));
  const wchar_t* env = _wgetenv(L"LOCALAPPDATA");
  ASSERT_NE(env, nullptr);
  // Compares the folders themselves, so a different spelling of the same path does not matter.
  EXPECT_TRUE(std::filesystem::equivalent(*p, std::filesystem::path(env)));
  EXPECT_TRUE(std::filesystem::is_directory(platform::runtime_dir()));
}

TEST(RunKeyAutostart, EnableWritesTheCommandLineAndDisableRemovesIt) {
  const std::string key = "Software\\quill-talk-tests\\Run";
  // Removes what an interrupted run may have left, since the first check expects no entry.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\quill-talk-tests");
  auto a = make_run_key_autostart("quill-talk", std::filesystem::path(L"C:\\Users\\用户\\quill talk\\quill-talk.exe"),
                                  {"--autostart"}, key);
  auto before = a->is_enabled();
  ASSERT_TRUE(before) << before.error().chain();
  EXPECT_FALSE(*before);
  EXPECT_TRUE(a->disable());  // nothing to remove is no error

  ASSERT_TRUE(a->enable());
  EXPECT_TRUE(a->is_enabled().value_or(false));
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, win::to_wide(key).c_str(), L"quill-talk", RRF_RT_REG_SZ, nullptr, buf, &size),
            ERROR_SUCCESS);
  // The path contains a space, so it comes back as one argument only if the entry was written with
  // quotes.
  auto argv = split(buf);
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], L"C:\\Users\\用户\\quill talk\\quill-talk.exe");
  EXPECT_EQ(argv[1], L"--autostart");

  ASSERT_TRUE(a->enable());  // again: still one entry
  ASSERT_TRUE(a->disable());
  // The fallback is the opposite of what is expected, so a failed query fails the check too.
  EXPECT_FALSE(a->is_enabled().value_or(true));
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\quill-talk-tests");
}

TEST(ProtectedToken, RoundTripsAndIsNotStoredInClear) {
  std::string token = "tok-秘密-0123456789";
  auto sealed = win::protect_bytes(token);
  ASSERT_TRUE(sealed) << sealed.error().chain();
  EXPECT_EQ(sealed->find(token), std::string::npos);
  auto clear = win::unprotect_bytes(*sealed);
  ASSERT_TRUE(clear) << clear.error().chain();
  EXPECT_EQ(*clear, token);
  std::string broken = *sealed;
  broken.resize(broken.size() / 2);
  // Cut or foreign data must give an error and not some wrong text.
  EXPECT_FALSE(win::unprotect_bytes(broken));
  EXPECT_FALSE(win::unprotect_bytes("not protected at all"));
}

TEST(ProtectedToken, StoreLooksUpOnlyItsOwnIdAndForgets) {
  // The inner folder does not exist yet, so the store has to create it.
  auto file = fresh_dir("dpapi") / "quill-talk" / "session.key";
  auto store = win::make_dpapi_store(file);
  EXPECT_FALSE(store->lookup("0123"));
  auto r = store->store("0123", "first-token");
  // The answer has two levels: r says whether the call failed, and the bool inside says whether
  // the token was kept.
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  ASSERT_TRUE(store->store("4567", "second-token").value_or(false));  // replaces the first
  EXPECT_FALSE(store->lookup("0123"));
  EXPECT_EQ(store->lookup("4567").value_or(""), "second-token");
  std::ifstream f(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // Closed before forget, because Windows may refuse to delete a file that is still open.
  f.close();
  EXPECT_EQ(text.find("second-token"), std::string::npos);
  // The id stands in clear on the first line, ahead of the sealed token.
  EXPECT_EQ(text.rfind("4567\n", 0), 0u);

  ASSERT_TRUE(store->forget());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(store->lookup("4567"));
  EXPECT_TRUE(store->forget());  // nothing left is no error
}

TEST(ProtectedToken, DamagedFileReadsAsNoSecret) {
  auto file = fresh_dir("dpapi-damaged") / "session.key";
  auto store = win::make_dpapi_store(file);
  ASSERT_TRUE(store->store("abcd", "t").value_or(false));
  {
    // The inner scope closes the file, so the text is on disk before the lookup. The id line still
    // matches, which leaves the part after it as the reason for the empty result.
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << "abcd\nzz";
  }
  EXPECT_FALSE(store->lookup("abcd"));
}

TEST(ProtectedToken, WithoutAFolderTheCallerFallsBack) {
  auto store = win::make_dpapi_store({});
  auto r = store->store("abcd", "t");
  ASSERT_TRUE(r);
  // An empty path is not a failure: the call succeeds with false, which tells the caller that
  // nothing was kept.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(store->lookup("abcd"));
}

// The app id is the same for all callers, so the folder alone keeps their slots apart. The short
// limits let a failing hand-over end quickly.
SingleInstanceOptions options(const std::filesystem::path& dir) {
  SingleInstanceOptions o;
  o.dir = dir;
  o.app_id = "app.quill-talk.test";
  o.connect_for = 500ms;
  o.answer_within = 500ms;
  o.serve_within = 500ms;
  return o;
}

// The callback runs while the test thread is launching or waiting, hence the lock around got and
// the condition variable.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  Status listen_on(InstanceLock& lock) {
    return lock.listen([this](Handover h) {
      std::lock_guard lk(mu);
      got.push_back(std::move(h));
      cv.notify_all();
    });
  }
  bool wait_for(size_t n) {
    std::unique_lock lk(mu);
    // Counts all hand-overs so far, so one that came before the wait is not missed. Gives false
    // after 5 s.
    return cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndFolder) {
  auto opt = options(fresh_dir("instance"));
  Handover first{{"quill-talk.exe"}, "C:\\"};
  auto claim = claim_single_instance(opt, first);
  ASSERT_TRUE(claim) << claim.error().chain();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*claim));
  auto& lock = std::get<std::unique_ptr<InstanceLock>>(*claim);
  Received rx;
  ASSERT_TRUE(rx.listen_on(*lock));

  // Repeated to show that the listener goes on after its first hand-over. The number in the
  // argument keeps an older message from passing for the new one.
  for (int i = 0; i < 3; ++i) {
    Handover second{{"quill-talk.exe", "--autostart", "参数 " + std::to_string(i)}, "D:\\工作"};
    auto again = claim_single_instance(opt, second);
    ASSERT_TRUE(again) << i << " " << again.error().chain();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*again));
    ASSERT_TRUE(rx.wait_for(static_cast<size_t>(i) + 1));
    std::lock_guard lk(rx.mu);
    EXPECT_EQ(rx.got.back(), second);
  }

  // Another folder is another slot.
  auto other = claim_single_instance(options(fresh_dir("instance-other")), first);
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*other));

  // Once the first process has let go, the next launch is the first again.
  claim->emplace<HandedOver>();
  // The emplace above destroyed the InstanceLock, so the reference lock must not be used from here
  // on.
  auto after = claim_single_instance(opt, first);
  ASSERT_TRUE(after) << after.error().chain();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*after));
}

TEST(SingleInstance, AFirstProcessThatNeverAnswersIsAnError) {
  auto opt = options(fresh_dir("instance-silent"));
  opt.answer_within = 200ms;
  auto claim = claim_single_instance(opt, Handover{{"a"}, "b"});
  ASSERT_TRUE(claim);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*claim));  // never listens
  auto t0 = std::chrono::steady_clock::now();
  auto again = claim_single_instance(opt, Handover{{"a"}, "b"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().outer(), "the running instance did not take the hand-over");
  // 500 ms to connect and 200 ms for the answer stay far below 3 s, so this catches a wait that
  // ignores its limits.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndTheListenerGoesOn) {
  auto opt = options(fresh_dir("instance-malformed"));
  auto claim = claim_single_instance(opt, Handover{{"a"}, "b"});
  ASSERT_TRUE(claim);
  auto& lock = std::get<std::unique_ptr<InstanceLock>>(*claim);
  Received rx;
  ASSERT_TRUE(rx.listen_on(*lock));
  auto pipe = instance_socket_path(opt).wstring();
  HANDLE h = INVALID_HANDLE_VALUE;
  // The pipe may not be ready for a client at once, so this tries up to 100 times, 10 ms apart.
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) Sleep(10);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // Well-formed JSON of 11 bytes whose args is a number where a list belongs.
  ASSERT_TRUE(WriteFile(h, "{\"args\": 5}", 11, &n, nullptr));
  char buf[16];
  // A failed read and a read of zero bytes both count as no answer.
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0);  // no "ok"
  CloseHandle(h);

  Handover good{{"x", "y"}, "z"};
  auto again = claim_single_instance(opt, good);
  ASSERT_TRUE(again) << again.error().chain();
  ASSERT_TRUE(rx.wait_for(1));
  std::lock_guard lk(rx.mu);
  // Exactly one, so the malformed message did not arrive as an empty hand-over.
  ASSERT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0], good);
}

}  // namespace
}  // namespace quill

// One whole dictation with the real program on the private desktop: the
// local recogniser with the tiny test model, a tone played into a virtual
// microphone while the trigger (right Alt) is held through XTest, the text
// typed into a real text field, the overlay shown at that field's caret and
// hidden again, one history record and the log lines. Also the cloud
// recogniser against the standalone fake service, and the signed-in panel,
// where a new trigger is set by pressing it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cmath>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

#include "auth.h"
#include "config.h"
#include "version.h"
#include "fakes/fake_service.h"
#include "platform/caret.h"
#include "stats.h"
#include "unit/test_util.h"

// X11 after our own headers (its macros would rewrite them); the desktop
// helpers undo the macros again.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "desktop/desktop_util.h"

using namespace std::chrono_literals;

namespace quill {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A microphone of the sound server that hears a 300 Hz tone for as long as
// it exists (16 kHz mono float through a pipe; writes block at the pace the
// server reads).
class ToneMic {
 public:
  // `server`: the sound server's address; empty for the desktop's own.
  explicit ToneMic(const std::string& name, const std::string& server = "") {
    // The server stops reading the pipe while nothing records; a feeder
    // blocked then gets EPIPE when the source is unloaded, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    pactl_ = server.empty() ? "pactl " : "pactl -s " + server + " ";
    path_ = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name + ".fifo";
    auto out = run(pactl_ + "load-module module-pipe-source source_name=" + name + " file=" + path_ +
                   " format=float32le rate=16000 channels=1");
    module_ = out.substr(0, out.find('\n'));
    run(pactl_ + "set-default-source " + name);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    // The pipe source takes samples as fast as they come: feed them in real time.
    feeder_ = std::thread([this] {
      std::vector<float> block(320);  // 20 ms
      uint64_t i = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
        for (auto& s : block) s = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 300.0 * (i++) / 16000.0));
        if (::write(fd_, block.data(), block.size() * sizeof(float)) <= 0) break;
      }
    });
  }
  ~ToneMic() {
    stop_ = true;
    if (fd_ >= 0) ::close(fd_);
    if (!module_.empty()) run(pactl_ + "unload-module " + module_);
    feeder_.join();
  }

 private:
  std::string pactl_, path_, module_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// A sound server of the test's own, apart from the desktop's, so that it can
// be killed and started again. Its socket is `address()`.
class SoundServer {
 public:
  SoundServer() {
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    start();
  }
  ~SoundServer() { kill(); }
  std::string address() const { return "unix:" + (dir_.path() / "native").string(); }

  // Starts it and waits until it answers; false when it does not.
  bool start() {
    std::string socket_arg = "module-native-protocol-unix socket=" + (dir_.path() / "native").string();
    std::string runtime = "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(), home = "HOME=" + dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      char* argv[] = {const_cast<char*>("pulseaudio"), const_cast<char*>("-n"), const_cast<char*>("--daemonize=no"),
                      const_cast<char*>("--exit-idle-time=-1"), const_cast<char*>("--use-pid-file=no"),
                      const_cast<char*>("-L"), socket_arg.data(), const_cast<char*>("-L"),
                      const_cast<char*>("module-null-sink sink_name=e2e_sink"), const_cast<char*>("-L"),
                      const_cast<char*>("module-always-sink"), nullptr};
      char* envp[] = {runtime.data(), home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      ::execve("/usr/bin/pulseaudio", argv, envp);
      ::_exit(127);
    }
    return test::wait_until([&] { return run("pactl -s " + address() + " info").find("Server Name") != std::string::npos; },
                            20s);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
};

// The program with a private home whose settings select the local recogniser.
struct Program {
  test::TempDir tmp;
  pid_t pid = -1;
  std::filesystem::path home() const { return tmp.path() / "home"; }
  std::filesystem::path app_dir() const { return home() / ".local/share/quill-talk"; }

  // `pulse_server`: the sound server the program talks to; empty for the
  // desktop's own. `extra_env`: more "NAME=value" entries; `prepare` writes
  // files into the per-user folder before the program starts; `args` are its
  // command-line arguments; `binary` the program started.
  explicit Program(const std::string& pulse_server = "", std::vector<std::string> extra_env = {},
                   const std::function<void(const std::filesystem::path&)>& prepare = {},
                   std::vector<std::string> args = {}, std::string binary = QUILL_BINARY) {
    auto run_dir = tmp.path() / "run";
    std::filesystem::create_directories(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(app_dir());
    AppConfig cfg;
    cfg.asr_engine = "sherpa";
    cfg.sherpa_model_dir = std::filesystem::path(QUILL_FIXTURES) / "tiny-paraformer";
    cfg.ptt_key = "RAlt";
    cfg.autostart_default_applied = true;
    cfg.autostart_args_migrated = true;
    test::write_file(app_dir() / "config.toml", *serialize_app_config(cfg));
    if (prepare) prepare(app_dir());

    std::vector<std::string> env = {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + run_dir.string(),
                                    "PATH=/usr/bin:/bin", "QUILL_TALK_LOG=quill_talk=debug",
                                    // a loaded CI machine answers accessibility queries slowly
                                    "QUILL_TALK_CARET_TIMEOUT_MS=5000"};
    if (!pulse_server.empty()) env.push_back("PULSE_SERVER=" + pulse_server);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "WEBKIT_DISABLE_COMPOSITING_MODE",
                             "LIBGL_ALWAYS_SOFTWARE", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name); v && !(pulse_server.size() && std::string(name) == "PULSE_SERVER"))
        env.push_back(std::string(name) + "=" + v);
    auto out = (tmp.path() / "out.txt").string();
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> e;
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      std::vector<char*> argv = {binary.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), e.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string log() const { return test::read_file(app_dir() / "debug.log"); }
  std::string output() const { return test::read_file(tmp.path() / "out.txt"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

// The fake service as a program of its own (`fake_service`), scripted with a
// JSON array; its request log is one JSON line per finished request.
class StandaloneService {
 public:
  explicit StandaloneService(const std::string& script) {
    test::write_file(dir_.path() / "script.json", script);
    auto ready = (dir_.path() / "ready").string(), script_file = (dir_.path() / "script.json").string(),
         log = (dir_.path() / "log.jsonl").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      char* argv[] = {const_cast<char*>(QUILL_FAKE_SERVICE), const_cast<char*>("--ready"), ready.data(),
                      const_cast<char*>("--script"), script_file.data(), const_cast<char*>("--log"), log.data(),
                      nullptr};
      ::execv(QUILL_FAKE_SERVICE, argv);
      ::_exit(127);
    }
    std::string text;
    if (test::wait_until([&] { return (text = test::read_file(dir_.path() / "ready")).find('\n') != text.rfind('\n'); },
                         30s)) {
      base_url_ = text.substr(0, text.find('\n'));
      ca_file_ = text.substr(text.find('\n') + 1, text.rfind('\n') - text.find('\n') - 1);
    }
  }
  ~StandaloneService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return !base_url_.empty(); }
  const std::string& base_url() const { return base_url_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string log() const { return test::read_file(dir_.path() / "log.jsonl"); }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::string base_url_, ca_file_;
};

// The overlay window as the X server sees it.
struct OverlayWatch {
  test::XConnection x;
  Display* d = x.get();
  // The overlay's top-left corner on the screen while it is viewable.
  std::optional<std::pair<int, int>> shown_at() {
    ::Window w = x.find("quill-talk overlay");
    if (!w) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return std::pair(x, y);
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One dictation with the right Alt trigger: pressed until the recording with
// `engine` has started, held for `speak`, let go; then the first record of
// the history file, which is written once the text has been typed.
std::optional<stats::Record> dictate(test::PhysicalKeyboard& kb, const Program& prog, const std::string& engine,
                                     std::chrono::milliseconds speak) {
  kb.key(XK_Alt_R, true);
  if (!test::wait_until([&] { return prog.logged("recording started; engine = " + engine); }, 10s)) {
    kb.key(XK_Alt_R, false);
    ADD_FAILURE() << "no recording started\n" << prog.log();
    return std::nullopt;
  }
  std::this_thread::sleep_for(speak);
  kb.key(XK_Alt_R, false);
  auto history_file = prog.app_dir() / "history.jsonl";
  std::string history;
  if (!test::wait_until([&] { return (history = test::read_file(history_file)).find('\n') != std::string::npos; },
                        30s)) {
    ADD_FAILURE() << "no history record\n" << prog.log();
    return std::nullopt;
  }
  auto rec = stats::parse(history.substr(0, history.find('\n')));
  if (!rec) ADD_FAILURE() << "unreadable history: " << history;
  return rec;
}

TEST(DictationEndToEnd, ToneIsTypedIntoTheFocusedField) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  ToneMic mic("qt_e2e_mic");
  test::ProbeWindow probe("e2e probe", 100, 120, /*accessible=*/true);
  ASSERT_NE(probe.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  // The pointer rests over the field, which has the focus.
  XWarpPointer(kb.display(), 0, DefaultRootWindow(kb.display()), 0, 0, 0, 0, 200, 200);
  XSync(kb.display(), 0);
  // A freshly started client joins the accessibility bus a moment after it
  // shows; the caret can be found only from then on.
  auto locator = platform::make_caret_locator(2s);
  ASSERT_TRUE(test::wait_until([&] { return locator->find_caret_anchor().has_value(); }, 30s));

  Program prog;
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("engine started; sherpa model = "); }, 60s))
      << prog.log() << prog.output();
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hooks installed"); }, 20s)) << prog.log();

  OverlayWatch overlay;
  EXPECT_FALSE(overlay.shown_at());

  kb.key(XK_Alt_R, true);
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("recording started; engine = sherpa"); }, 10s))
      << prog.log();
  std::optional<std::pair<int, int>> seen;
  ASSERT_TRUE(test::wait_until([&] { return (seen = overlay.shown_at()).has_value(); }, 10s));
  std::this_thread::sleep_for(1500ms);
  kb.key(XK_Alt_R, false);

  // The text is typed once the history record is written.
  auto history_file = prog.app_dir() / "history.jsonl";
  std::string history;
  ASSERT_TRUE(test::wait_until(
      [&] { return (history = test::read_file(history_file)).find('\n') != std::string::npos; }, 20s))
      << prog.log();
  ASSERT_EQ(std::count(history.begin(), history.end(), '\n'), 1) << history;
  auto rec = stats::parse(history.substr(0, history.size() - 1));
  ASSERT_TRUE(rec) << history;
  EXPECT_TRUE(probe.wait_text(rec->polished, 10s)) << probe.text().value_or("(none)");
  ASSERT_TRUE(test::wait_until([&] { return !overlay.shown_at(); }, 10s));
  // Right Alt itself never reached the field.
  EXPECT_FALSE(probe.saw("press Alt_R"));

  // The tiny model hears the low tone as a run of "低"; polishing is not
  // available without a session, so the raw text is typed and recorded.
  EXPECT_TRUE(std::regex_match(rec->raw, std::regex("(低)+"))) << rec->raw;
  EXPECT_EQ(rec->polished, rec->raw);
  EXPECT_EQ(rec->chars, rec->raw.size() / 3);
  EXPECT_EQ(rec->engine, "sherpa");
  EXPECT_GE(rec->dur_ms, 1500u);

  std::string log = prog.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex(R"(INFO quill_talk::engine: recording started; engine = sherpa, caret_anchor = Some\(\((-?\d+), (-?\d+), (-?\d+)\)\))")))
      << log;
  int cx = std::stoi(m[1]), ctop = std::stoi(m[2]), cbottom = std::stoi(m[3]);
  // The caret lies in the probe's field, the overlay right below it.
  EXPECT_GE(cx, 100);
  EXPECT_GT(cbottom, ctop);
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(INFO quill_talk::engine: overlay shown at \((-?\d+), (-?\d+)\))")))
      << log;
  EXPECT_EQ(std::stoi(m[1]), cx);
  EXPECT_EQ(std::stoi(m[2]), cbottom + 2);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, cx);
  EXPECT_EQ(seen->second, cbottom + 2);

  EXPECT_NE(log.find("INFO quill_talk::engine: asr final (sherpa "), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("chars): {}", rec->raw)), std::string::npos) << log;
  EXPECT_NE(log.find("WARN quill_talk::polish: polish failed, falling back to raw: polish: 未登录或 auth client 未注册"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(fmt::format(R"(INFO quill_talk::engine: polish \(sherpa \d+\.\d{{3}}s, {} chars\): {})", rec->chars,
                                  rec->raw))))
      << log;
}

TEST(DictationEndToEnd, SignedInDictationTypesThePolishedText) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  const std::string token = "e2e-session-token-7f3a";
  const std::string polished = "Polished 文字。";
  test::FakeService svc;
  svc.reply("POST", "/api/polish",
            {200, R"({"choices":[{"message":{"role":"assistant","content":"\n Polished 文字。 \n"}}]})"});
  ToneMic mic("qt_polish_mic");
  test::ProbeWindow probe("polish probe", 100, 120);
  ASSERT_NE(probe.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  XWarpPointer(kb.display(), 0, DefaultRootWindow(kb.display()), 0, 0, 0, 0, 200, 200);
  XSync(kb.display(), 0);

  // Signed in (the token in clear in auth.json, as an older version kept it),
  // with terms and a hint of the user's own, started by hand: the panel shows
  // itself focused once its page has loaded. The trigger's press still moves
  // the focus to the field under the pointer, and the text goes there.
  Program prog("", {"QUILL_TALK_SERVICE_URL=" + svc.base_url(), "QUILL_TALK_CA_FILE=" + svc.ca_file()},
               [&](const std::filesystem::path& dir) {
                 test::write_file(dir / "auth.json",
                                  serialize_session_file(AuthSession{token, "openid-e2e", "E2E", ""}, token));
                 test::write_file(dir / "user_terms.toml",
                                  "terms = [\"ZebraTermE2E\"]\n\n[[hints]]\nraw = \"低低\"\ncorrect = \"DiDi\"\n");
               });
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hooks installed"); }, 60s)) << prog.log() << prog.output();
  // The start-up synchronisation pushed the file to the service's empty copy.
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("user_terms pushed to cloud: 1 terms, 1 hints"); }, 30s))
      << prog.log();
  test::XConnection x;
  ::Window panel = 0;
  ASSERT_TRUE(test::wait_until(
      [&] { return (panel = x.find("MIVO · Talvo")) != 0 && x.active() == panel; }, 30s))
      << "the panel never came up focused";
  std::this_thread::sleep_for(2s);  // the user reads the panel, then goes back to the field

  auto rec = dictate(kb, prog, "sherpa", 1500ms);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(probe.wait_text(polished, 20s)) << probe.text().value_or("(none)") << prog.log();
  EXPECT_EQ(x.active(), probe.wait_ready()) << prog.output();
  EXPECT_TRUE(std::regex_match(rec->raw, std::regex("(低)+"))) << rec->raw;
  EXPECT_EQ(rec->polished, polished);

  // The service got one polish request with the session and the user's terms.
  std::vector<test::LoggedRequest> polish;
  for (auto& r : svc.requests())
    if (r.path == "/api/polish") polish.push_back(r);
  ASSERT_EQ(polish.size(), 1u);
  EXPECT_EQ(polish[0].header("x-session-token"), token);
  EXPECT_NE(polish[0].body.find("、ZebraTermE2E\\n\\n当前管线 (sherpa)"), std::string::npos) << polish[0].body;
  EXPECT_NE(polish[0].body.find("\\\"低低\\\" → \\\"DiDi\\\""), std::string::npos) << polish[0].body;
  EXPECT_NE(polish[0].body.find("原文：" + rec->raw + "\"}]"), std::string::npos) << polish[0].body;
  std::string log = prog.log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("polish failed"), std::string::npos) << log;
}

// The default recogniser, the cloud one, with a stored session: the fake
// service's final text is typed (its polishing fails, so the raw text is).
TEST(DictationEndToEnd, CloudRecogniserTextIsTypedIntoTheFocusedField) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  const std::string kText = "云端的文字 from the cloud";
  const std::string kToken = "e2e-cloud-token-5150";
  StandaloneService svc(R"([{"method": "POST", "path": "/api/polish", "status": 500, "body": "polish down"},
                            {"websocket": "/api/asr/volcano", "final_text": ")" + kText + R"("}])");
  ASSERT_TRUE(svc.ready());
  ToneMic mic("qt_cloud_mic");
  test::ProbeWindow probe("cloud probe", 100, 120);
  ASSERT_NE(probe.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  XWarpPointer(kb.display(), 0, DefaultRootWindow(kb.display()), 0, 0, 0, 0, 200, 200);
  XSync(kb.display(), 0);

  // The default settings but the trigger, and a stored session (the token in clear).
  Program prog("", {"QUILL_TALK_SERVICE_URL=" + svc.base_url(), "QUILL_TALK_CA_FILE=" + svc.ca_file()},
               [&](const std::filesystem::path& dir) {
                 AppConfig cfg;
                 cfg.ptt_key = "RAlt";
                 cfg.autostart_default_applied = true;
                 cfg.autostart_args_migrated = true;
                 test::write_file(dir / "config.toml", *serialize_app_config(cfg));
                 test::write_file(dir / "auth.json",
                                  serialize_session_file(AuthSession{kToken, "openid-e2e", "e2e", ""}, kToken));
               },
               {"--autostart"});  // started as with the system: the panel stays in the tray
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hooks installed"); }, 60s)) << prog.log() << prog.output();
  EXPECT_TRUE(prog.logged("ASR engine = volcano")) << prog.log();

  auto rec = dictate(kb, prog, "volcano", 1000ms);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->raw, kText);
  EXPECT_EQ(rec->polished, kText);
  EXPECT_EQ(rec->engine, "volcano");
  EXPECT_TRUE(probe.wait_text(kText, 10s)) << probe.text().value_or("(none)");

  std::string log = prog.log();
  EXPECT_NE(log.find("INFO quill_talk::asr::volcano: volcano ws connected via proxy (request_id="), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO quill_talk::asr::volcano: volcano got last package, final='" + kText + "'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);

  // The service saw one recognition stream with the token, the init frame,
  // the audio and the last frame.
  std::optional<nlohmann::json> stream;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::istringstream lines(svc.log());
        for (std::string line; std::getline(lines, line);) {
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.value("path", "") == "/api/asr/volcano") stream = j;
        }
        return stream.has_value();
      },
      10s))
      << svc.log();
  EXPECT_EQ((*stream)["query"], "token=" + kToken);
  auto frames = (*stream)["ws_messages"];
  ASSERT_GE(frames.size(), 3u) << stream->dump();  // init, audio, last
  EXPECT_EQ(frames.front().get<std::string>().substr(0, 16), "1111110000000001");
  EXPECT_EQ(frames.back().get<std::string>().substr(0, 4), "1123");
}

TEST(DictationEndToEnd, SoundServerRestartedTheNextDictationRecords) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  SoundServer server;
  std::optional<ToneMic> mic;
  mic.emplace("qt_restart_mic", server.address());
  test::ProbeWindow probe("restart probe", 100, 120);
  ASSERT_NE(probe.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  XWarpPointer(kb.display(), 0, DefaultRootWindow(kb.display()), 0, 0, 0, 0, 200, 200);
  XSync(kb.display(), 0);

  Program prog(server.address());
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hooks installed"); }, 60s)) << prog.log() << prog.output();
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("audio device notifier registered (MTA)"); }, 20s))
      << prog.log();

  mic.reset();
  server.kill();
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("WARN quill_talk::audio_notify: sound server unavailable"); },
                               20s))
      << prog.log();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("INFO quill_talk::audio_notify: sound server reconnected"); },
                               30s))
      << prog.log();
  mic.emplace("qt_restart_mic", server.address());

  auto rec = dictate(kb, prog, "sherpa", 1500ms);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(rec->raw, std::regex("(低)+"))) << rec->raw;
  EXPECT_TRUE(probe.wait_text(rec->polished, 30s)) << probe.text().value_or("(none)") << prog.log();

  // One warning for the outage and one line when the server answered again.
  std::string log = prog.log();
  EXPECT_EQ(count_of(log, "WARN quill_talk::audio_notify: "), 1u) << log;
  EXPECT_EQ(count_of(log, "INFO quill_talk::audio_notify: sound server reconnected"), 1u) << log;
}

// Pixels of `s` in the box [x0, x1) x [y0, y1) (window coordinates) that `keep` accepts.
template <class F>
std::vector<std::pair<int, int>> pixels_where(const test::Shot& s, int x0, int x1, int y0, int y1, F keep) {
  std::vector<std::pair<int, int>> out;
  for (int y = std::max(0, y0); y < std::min(y1, s.height); ++y)
    for (int x = std::max(0, x0); x < std::min(x1, s.width); ++x)
      if (keep(s.at(x, y))) out.emplace_back(x, y);
  return out;
}

// Drawn text on the panel's white cards: anything clearly darker than the card.
size_t ink_in(const test::Shot& s, int x0, int x1, int y0, int y1) {
  return pixels_where(s, x0, x1, y0, y1, [](const uint8_t* p) { return p[0] < 200 || p[1] < 200 || p[2] < 200; })
      .size();
}

// The centre of the trigger row's "修改" button: the pixels of its purple text
// (thin, so mostly blended with the white card) at the right end of the row
// below the figures, above the support strip.
std::optional<std::pair<int, int>> rebind_button(const test::Shot& s) {
  auto px = pixels_where(s, 240, s.width, 150, 225, [](const uint8_t* p) { return p[2] - p[1] >= 25 && p[0] <= 200; });
  if (px.size() < 10) return std::nullopt;
  long sx = 0, sy = 0;
  for (auto [x, y] : px) sx += x, sy += y;
  return std::pair(static_cast<int>(sx / static_cast<long>(px.size())), static_cast<int>(sy / static_cast<long>(px.size())));
}

// The trigger row while a capture runs: its texts turn orange.
bool capturing(const test::Shot& s) {
  return pixels_where(s, 0, s.width, 150, 225, [](const uint8_t* p) { return p[0] > 200 && p[0] - p[2] > 100; })
             .size() >= 10;
}

// The signed-in panel of the real program: its Chinese texts are drawn, and a
// trigger set by pressing it in the panel is stored and takes over from the
// old one at once.
TEST(DictationEndToEnd, TriggerSetInThePanelReplacesTheOldOne) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  ToneMic mic("qt_panel_mic");
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  test::WindowGrabber grab;
  ASSERT_TRUE(grab.connected());
  // Signed in; the service is a closed local port, so nothing leaves the machine.
  Program prog("", {"QUILL_TALK_SERVICE_URL=https://127.0.0.1:9"}, [](const std::filesystem::path& dir) {
    test::write_file(dir / "auth.json",
                     serialize_session_file(AuthSession{"panel-token", "openid-panel", "面板用户", ""}, "panel-token"));
  });
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hooks installed"); }, 60s)) << prog.log() << prog.output();

  // Shown at start-up: the figures' labels and the switches' texts are drawn,
  // and the trigger row's button is there to click.
  std::optional<test::Shot> shot;
  bool drawn = test::wait_until(
      [&] {
        shot = grab.grab("MIVO · Talvo");
        return shot && ink_in(*shot, 37, 323, 118, 142) > 60 && ink_in(*shot, 37, 323, 193, 219) > 60 &&
               rebind_button(*shot);
      },
      60s);
  if (!drawn && shot) test::save_ppm(*shot, std::filesystem::path(::testing::TempDir()) / "panel-start.ppm");
  ASSERT_TRUE(drawn) << "the panel's texts were not drawn (screenshot in " << ::testing::TempDir() << ")\n"
                     << prog.log();

  auto [bx, by] = *rebind_button(*shot);
  Display* d = kb.display();
  test::click_at(d, shot->x + bx, shot->y + by);
  // The trigger is paused and the row turns orange while the capture runs.
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("PTT hook paused"); }, 20s)) << prog.log();
  ASSERT_TRUE(test::wait_until([&] { return (shot = grab.grab("MIVO · Talvo")) && capturing(*shot); }, 20s))
      << "the capture did not start";

  kb.key(XK_F8, true);
  kb.key(XK_F8, false);
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("ptt_key set to 'F8'"); }, 20s)) << prog.log();
  EXPECT_NE(test::read_file(prog.app_dir() / "config.toml").find("ptt_key = \"F8\""), std::string::npos)
      << test::read_file(prog.app_dir() / "config.toml");
  ASSERT_TRUE(test::wait_until([&] { return (shot = grab.grab("MIVO · Talvo")) && !capturing(*shot); }, 20s))
      << "the capture did not end";

  // The old trigger first, then the new one: only the new one is seen (the
  // hook reports the presses in order), and it runs a whole dictation.
  const std::string down = "PTT down -> start";
  size_t before = count_of(prog.log(), down);
  kb.tap(XK_Alt_R);
  kb.key(XK_F8, true);
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("recording started; engine = sherpa"); }, 10s)) << prog.log();
  std::this_thread::sleep_for(1000ms);  // speaking
  kb.key(XK_F8, false);
  auto history_file = prog.app_dir() / "history.jsonl";
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(history_file).find('\n') != std::string::npos; }, 30s))
      << prog.log();
  EXPECT_EQ(count_of(prog.log(), down), before + 1) << prog.log();

  // The mouse's back button, pressed over the panel in a second capture, is
  // stored as itself, not refused as the left button.
  ASSERT_TRUE(test::wait_until([&] { return (shot = grab.grab("MIVO · Talvo")).has_value(); }, 20s));
  test::click_at(d, shot->x + bx, shot->y + by);
  ASSERT_TRUE(test::wait_until([&] { return count_of(prog.log(), "PTT hook paused") == 2; }, 20s)) << prog.log();
  test::click_at(d, shot->x + shot->width / 2, shot->y + 110, 8);
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("ptt_key set to 'MouseX1'"); }, 20s)) << prog.log();
}


// The "立即更新" button of the panel's update dialog: the rows with a long run
// of its purple (the version text above it has that colour in short runs only).
std::optional<std::pair<int, int>> update_button(const test::Shot& s) {
  long sx = 0, sy = 0, rows = 0;
  for (int y = 0; y < s.height; ++y) {
    int run = 0, best = 0, best_end = 0;
    for (int x = 0; x < s.width; ++x) {
      const uint8_t* p = s.at(x, y);
      bool purple = std::abs(p[0] - 0x5b) <= 12 && std::abs(p[1] - 0x51) <= 12 && std::abs(p[2] - 0x91) <= 12;
      run = purple ? run + 1 : 0;
      if (run > best) best = run, best_end = x;
    }
    if (best >= 60) sx += best_end - best / 2, sy += y, ++rows;
  }
  if (rows < 5) return std::nullopt;
  return std::pair(static_cast<int>(sx / rows), static_cast<int>(sy / rows));
}

// A per-user copy installed from this build finds a newer version on the
// update service; "立即更新" in the panel's dialog downloads it, checks its
// signature, installs it beside the running copy and starts it with the same
// arguments.
TEST(SelfUpdateEndToEnd, ThePanelsUpdateButtonInstallsTheNewVersionAndStartsIt) {
  if (!std::getenv("QUILL_TEST_DESKTOP")) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  namespace fs = std::filesystem;
  const std::string next = QUILL_NEXT_VERSION;
  test::TempDir work;
  // The installed copy: <root>/<version>/ and `current` leading to it.
  fs::path root = work.path() / "lib/quill-talk", mine = root / kAppVersion;
  ASSERT_EQ(std::system(("cmake --install " QUILL_BUILD_DIR " --prefix " + mine.string() + " >/dev/null").c_str()), 0);
  fs::create_directory_symlink(kAppVersion, root / "current");
  // The update: the same tree with the next version's program, packed under
  // the release's file name and signed as the release tooling does (minisign's
  // own trusted comment names that file) with a key made here, which the
  // program is told to trust.
  const std::string package_name = "quill-talk-" + next + "-linux-x86_64.tar.gz";
  fs::path tree = work.path() / "next", package = work.path() / package_name;
  fs::copy(mine, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy_file(QUILL_NEXT_BINARY, tree / "bin/quill-talk", fs::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("tar -czf " + package.string() + " -C " + tree.string() + " .").c_str()), 0);
  fs::path pub = work.path() / "update.pub", key = work.path() / "update.key";
  ASSERT_EQ(std::system(("minisign -G -W -f -p " + pub.string() + " -s " + key.string() + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("minisign -S -s " + key.string() + " -m " + package.string() + " >/dev/null").c_str()), 0);
  std::string pubkey = run("base64 -w0 " + pub.string());
  nlohmann::json offer = {{"version", next},
                          {"notes", "Typing arrives whole."},
                          {"url", "{{base_url}}/download/" + package_name},
                          {"signature", test::read_file(package.string() + ".minisig")}};
  nlohmann::json script = nlohmann::json::array(
      {{{"method", "GET"}, {"path", "/api/update/check"}, {"body", offer.dump()}},
       {{"method", "GET"},
        {"path", "/download/" + package_name},
        {"body_file", package.string()},
        {"headers", {{"Content-Type", "application/octet-stream"}}}}});
  StandaloneService svc(script.dump());
  ASSERT_TRUE(svc.ready());
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());
  test::WindowGrabber grab;
  ASSERT_TRUE(grab.connected());

  // Signed in and started as with the system: the panel shows itself only
  // for the update dialog.
  std::string host = svc.base_url().substr(std::string("https://").size());
  Program prog("",
               {"QUILL_TALK_SERVICE_URL=" + svc.base_url(), "QUILL_TALK_CA_FILE=" + svc.ca_file(),
                "QUILL_TALK_UPDATE_HOST=" + host, "QUILL_TALK_UPDATE_PUBKEY=" + pubkey},
               [](const fs::path& dir) {
                 test::write_file(dir / "auth.json", serialize_session_file(AuthSession{"update-token", "openid-up", "更新", ""},
                                                                            "update-token"));
               },
               {"--autostart"}, (root / "current/bin/quill-talk").string());
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("update available: v" + next); }, 60s))
      << prog.log() << prog.output();

  std::optional<test::Shot> shot;
  bool shown = test::wait_until([&] { return (shot = grab.grab("MIVO · Talvo")) && update_button(*shot); }, 60s);
  if (!shown && shot) test::save_ppm(*shot, fs::path(::testing::TempDir()) / "update-dialog.ppm");
  ASSERT_TRUE(shown) << "the update dialog did not come up\n" << prog.log();
  auto [bx, by] = *update_button(*shot);
  Display* d = kb.display();
  test::click_at(d, shot->x + bx, shot->y + by);

  // The new version boots in the same process (the program replaced itself).
  ASSERT_TRUE(test::wait_until([&] { return prog.logged("INFO quill_talk: boot app=v" + next); }, 60s))
      << prog.log() << prog.output();
  std::string log = prog.log();
  EXPECT_NE(log.find("INFO quill_talk: applying update v" + next + "..."), std::string::npos) << log;
  EXPECT_NE(log.find("INFO quill_talk: update installed, restarting"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "boot app=v"), 2u) << log;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(root / "current", ec), fs::path(next));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(prog.pid) + "/exe", ec), root / next / "bin/quill-talk");
  std::string cmdline = test::read_file("/proc/" + std::to_string(prog.pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("--autostart\0", 12)), std::string::npos) << cmdline;
  // The old copy is still there, untouched; the package was fetched once.
  EXPECT_TRUE(fs::exists(mine / "bin/quill-talk"));
  EXPECT_EQ(count_of(svc.log(), "/download/" + package_name), 1u) << svc.log();
}

}  // namespace
}  // namespace quill

// The program's start-up as a user sees it: exit codes, stderr and debug.log.
#include <gtest/gtest.h>

#include <functional>

#include "auth.h"
#include "fakes/fake_service.h"
#include "test_util.h"

using namespace quill;

namespace {

// Runs the built program as a child process inside a temporary folder and judges it by its exit
// code, its stderr and the files it leaves. A test puts its files under app(), calls run() with
// the environment it wants, and then reads debug.log or config.toml back. The folder belongs to
// the fixture, so nothing carries over between tests; within one test debug.log stays between runs
// unless it is removed. Several tests place a failure by which start-up records are in the log and
// which are absent.
struct Startup : ::testing::Test {
  test::TempDir tmp;
  std::filesystem::path data() const { return tmp.path() / "data"; }
  std::filesystem::path app() const { return data() / "quill-talk"; }

  // The environment is taken by value, so a caller can pass the same vector to many runs without
  // PATH and TZ piling up in it.
  test::ProcessResult run(std::vector<std::string> env, std::vector<std::string> args = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("TZ=UTC");
    std::vector<std::string> argv{QUILL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv, env, tmp.path());
  }
  // Both variables point into the temporary folder, so the user's own data folder is not named to
  // the program.
  std::vector<std::string> env_with_data() { return {"XDG_DATA_HOME=" + data().string(), "HOME=" + tmp.path().string()}; }
};

TEST_F(Startup, UnparsableConfigExitsOneWithTheChain) {
  // The value is a string where a boolean belongs; the file is otherwise well-formed.
  test::write_file(app() / "config.toml", "auto_enter = \"yes\"\n");
  auto r = run(env_with_data());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // parser's own detail free.
  EXPECT_EQ(r.err.rfind("Error: parse config: ", 0), 0u) << r.err;
  auto log = test::read_file(app() / "debug.log");
  EXPECT_NE(log.find(" INFO quill_talk: boot app=v0.6.3 os="), std::string::npos) << log;
  // The boot record is there and this one is not, which puts the failure between opening the log
  // and finishing the configuration.
  EXPECT_EQ(log.find("config loaded"), std::string::npos) << log;
}

TEST_F(Startup, NoPerUserFolderExitsOneAndLogsInWorkingDirectory) {
  // HOME is empty and XDG_DATA_HOME is not given, which leaves no folder to derive the data path
  // from.
  auto r = run({"HOME="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: LOCALAPPDATA not found\n");
  EXPECT_NE(test::read_file(tmp.path() / "debug.log").find("boot app=v0.6.3"), std::string::npos);
}

TEST_F(Startup, UnopenableLogExitsWith101) {
  std::filesystem::create_directories(app() / "debug.log");  // a folder cannot be opened for appending
  auto r = run(env_with_data());
  // This code is distinct from the 1 of the other failures here, and the message carries no
  // "Error: " prefix.
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "initializing rolling file appender failed\n");
}

TEST_F(Startup, FreshStartWritesDefaultsAndItsLogLines) {
  auto env = env_with_data();
  env.push_back("QUILL_TALK_LOG=quill_talk=info");
  auto r = run(env, {"--autostart"});
  // The desktop shell may end the run in other ways; the start-up records are what matter here.
  auto log = test::read_file(app() / "debug.log");
  // No config.toml was written beforehand, so these values are the program's defaults.
  EXPECT_NE(log.find("config loaded; asr_engine = volcano, polish_model = qwen-flash, auto_enter = false, "
                     "ptt_key = RAlt"),
            std::string::npos)
      << log << r.err;
  EXPECT_NE(log.find("launched_from_autostart = true"), std::string::npos) << log;
  EXPECT_NE(log.find("ASR engine = volcano"), std::string::npos) << log;
  EXPECT_NE(test::read_file(app() / "config.toml").find("autostart_args_migrated = true\n"), std::string::npos);
  EXPECT_EQ(test::mode_of(app()), 0700u);
}

TEST_F(Startup, AutostartFlagNeedsTheExactArgument) {
  for (const char* arg : {"--Autostart", "--autostart=1", "-autostart"}) {
    // The log is opened for appending, so a record left by the previous argument would otherwise
    // satisfy the search below.
    std::filesystem::remove(app() / "debug.log");
    run(env_with_data(), {arg});
    EXPECT_NE(test::read_file(app() / "debug.log").find("launched_from_autostart = false"), std::string::npos)
        << arg;
  }
}

TEST_F(Startup, EmptyFilterVariableLogsNothing) {
  auto env = env_with_data();
  env.push_back("QUILL_TALK_LOG=");
  // The run has to get as far as the configuration and fail there;
  // UnparsableConfigExitsOneWithTheChain finds a boot record after such a failure, so the empty
  // log comes from the filter.
  test::write_file(app() / "config.toml", "bad");
  auto r = run(env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(test::read_file(app() / "debug.log"), "");
}

TEST_F(Startup, ALocalModelThatCannotBeLoadedExitsOne) {
  auto model = tmp.path() / "model";
  test::write_file(app() / "config.toml",
                   "sherpa_model_dir = \"" + model.string() + "\"\nasr_engine = \"sherpa\"\n");
  auto copy_model = [&](std::initializer_list<const char*> files) {
    // Clearing the folder first keeps a file of an earlier case from standing in for one this case
    // leaves out.
    std::filesystem::remove_all(model);
    for (const char* f : files)
      test::write_file(model / f, test::read_file(std::filesystem::path(QUILL_FIXTURES) / "tiny-paraformer" / f));
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string err_tail;  // the library may print its own complaints first
  };
  const Case cases[] = {
      {"no tokens.txt", [&] { copy_model({"encoder.int8.onnx", "decoder.int8.onnx"}); },
       "Error: sherpa model file missing: " + (model / "tokens.txt").string() + "\nmodel_dir = " + model.string() +
           "\n需要 encoder.int8.onnx + decoder.int8.onnx + tokens.txt\n"},
      {"damaged encoder",
       [&] {
         copy_model({"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"});
         // The file exists, so the check for missing files passes and the failure comes from
         // loading the model.
         test::write_file(model / "encoder.int8.onnx", std::string(3000, '\x5a'));
       },
       "Error: OnlineRecognizer::create failed\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(app() / "debug.log");
    c.prepare();
    auto r = run(env_with_data());
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
    // Without this check a shorter stderr would make the unsigned subtraction below wrap, and
    // substr would throw.
    ASSERT_GE(r.err.size(), c.err_tail.size()) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << c.what;
    auto log = test::read_file(app() / "debug.log");
    EXPECT_NE(log.find("config loaded; asr_engine = sherpa"), std::string::npos) << log;
    EXPECT_EQ(log.find("ASR engine = "), std::string::npos) << log;
  }
}

// Signed in and without a display, start-up fails while the start-up term
// synchronisation's first transfer is under way on its own thread (its TLS
// handshake, then a reply that comes one byte per TLS record): every run
// ends with 1 and its message, never with a crash in the libraries' exit
// clean-up. Where start-up fails relative to the transfer varies from run to
// run; the runs cover those moments.
TEST_F(Startup, AFailedStartDuringTheTermSynchronisationExitsOne) {
  test::FakeService svc;
  // At one byte per TLS record, 1048576 bytes keep the transfer busy long after the handshake.
  const std::string body(1 << 20, ' ');
  svc.reply("GET", "/api/global-terms",
            {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
             .drip = true});
  const std::string token = "startup-sync-token-5c1e";
  test::write_file(app() / "auth.json", serialize_session_file(AuthSession{token, "openid-s", "同步", ""}, token));
  // The call replaces the whole mode, so the file ends up as 0600 whatever write_file gave it.
  std::filesystem::permissions(app() / "auth.json",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No display variable is in this environment or added by run(), which is what makes the desktop
  // shell fail.
  auto env = env_with_data();
  env.insert(env.end(), {"QUILL_TALK_SERVICE_URL=" + svc.base_url(), "QUILL_TALK_CA_FILE=" + svc.ca_file()});
  constexpr int kRuns = 20;
  for (int i = 0; i < kRuns; ++i) {
    auto r = run(env);
    // A crash would end the run with something other than 1; the assertion stops at the first such
    // run and names it.
    ASSERT_EQ(r.exit_code, 1) << "run " << i << "\n" << r.err;
    EXPECT_NE(r.err.find("Error: build the desktop shell: "), std::string::npos) << r.err;
  }
}

}  // namespace

// The program's commands through the dispatcher: names, argument decoding,
// the asynchronous path and the settings commands' behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_state.h"
#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "hook.h"
#include "site_config.h"
#include "test_util.h"

using namespace quill;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

bool has(test::LogCapture& logs, const std::string& text) { return !logs.find(text).empty(); }

using test::eventually;

// One reply as the page would get it, with the thread that answered.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<json> envelope;
  std::thread::id thread;

  std::shared_ptr<Reply> reply() {
    return std::make_shared<Reply>([this](std::string e) {
      std::lock_guard lk(mu);
      envelope = json::parse(e);
      thread = std::this_thread::get_id();
      cv.notify_all();
    });
  }
  std::optional<json> wait(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return envelope.has_value(); });
    return envelope;
  }
  bool answered() {
    std::lock_guard lk(mu);
    return envelope.has_value();
  }
};

// A URL opener on PATH that writes its process id and arguments (one a
// line); when the file "hold" exists it then waits until "go" exists.
void write_fake_opener(const std::filesystem::path& dir) {
  auto script = dir / "xdg-open";
  test::write_file(script,
                   "#!/bin/sh\n"
                   "d=$(dirname \"$0\")\n"
                   "{ echo $$; for a in \"$@\"; do echo \"$a\"; done; } > \"$d/opened.tmp\"\n"
                   "mv \"$d/opened.tmp\" \"$d/opened\"\n"
                   "[ -e \"$d/hold\" ] || exit 0\n"
                   "while [ ! -e \"$d/go\" ] && [ -d \"$d\" ]; do sleep 0.01; done\n");
  std::filesystem::permissions(script, static_cast<std::filesystem::perms>(0755));
}

struct Commands : ::testing::Test {
  test::TempDir tmp;
  test::ScopedDataHome data{tmp.path() / "data"};
  std::filesystem::path bin = tmp.path() / "bin";
  test::ScopedEnv path{"PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin"};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  // The shared records the commands find by type; fresh for each test.
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  Commands() {
    app->registry.manage(state);
    std::filesystem::create_directories(bin);
    write_fake_opener(bin);
  }
  ~Commands() override {
    // Let a fake opener that is still waiting end.
    test::write_file(bin / "go", "");
    // Tasks that still hold the application let go of it first, so that its
    // runtime is not torn down from one of its own threads.
    eventually([&] { return app.use_count() == 1; });
  }

  // Runs a command through the program's table and waits for its answer;
  // nullopt when the table does not know the name.
  std::optional<json> run(const std::string& name, json args = json::object(), std::string window = "panel") {
    Answer a;
    CommandRequest req{name, std::move(args), std::move(window), app, a.reply()};
    if (!dispatch_command(req)) return std::nullopt;
    req.reply.reset();
    auto got = a.wait();
    EXPECT_TRUE(got) << name << " gave no answer";
    return got.value_or(json());
  }
};

const std::vector<std::string> kAllCommands = {
    "apply_update",          "auth_get_status",      "auth_logout",     "auth_start_login",
    "consume_autostart_flag", "dismiss_update",      "get_app_info",    "get_auto_enter",
    "get_autostart_enabled", "get_ptt_key",          "get_stats",       "open_official_site",  "panel_resize",
    "pause_ptt_hook",        "resume_ptt_hook",      "set_auto_enter",  "set_autostart_enabled",
    "set_ptt_key",
};

TEST_F(Commands, EveryCommandIsHandledAndNearMissesAreNot) {
  EXPECT_EQ(program_commands().names(), kAllCommands);
  for (const auto& name : kAllCommands) {
#ifdef _WIN32
    // The shell's "open" verb would start the prefix's real browser: the
    // opener's test is with the Linux back end (the fake xdg-open below).
    if (name == "open_official_site") continue;
#endif
    json args = {{"name", "F8"}, {"enable", false}, {"width", 300}, {"height", 200}};
    EXPECT_TRUE(run(name, args)) << name;
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& miss : {upper, name + " ", " " + name, name.substr(0, name.size() - 1), name + "s"})
      EXPECT_FALSE(run(miss)) << "'" << miss << "'";
  }
  for (const char* other : {"", "plugin:window|show", "get_stats_", "Get_app_info"})
    EXPECT_FALSE(run(other)) << other;
#ifndef _WIN32
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(bin / "opened"); }));  // the site was opened
#endif
}

TEST_F(Commands, ArgumentDecoding) {
  ASSERT_TRUE(load_config());
  struct Row {
    std::string command;
    json args;
    json expected;  // the whole reply envelope
  } rows[] = {
      {"set_auto_enter", json::object(),
       {{"err", "invalid args `enable` for command `set_auto_enter`: command set_auto_enter missing required key enable"}}},
      {"set_auto_enter", {{"enable", "yes"}},
       {{"err", "invalid args `enable` for command `set_auto_enter`: invalid type: string \"yes\", expected a boolean"}}},
      {"set_auto_enter", {{"enable", 1}},
       {{"err", "invalid args `enable` for command `set_auto_enter`: invalid type: integer `1`, expected a boolean"}}},
      {"set_autostart_enabled", {{"Enable", true}},
       {{"err", "invalid args `enable` for command `set_autostart_enabled`: command set_autostart_enabled missing "
                "required key enable"}}},
      {"set_ptt_key", {{"name", nullptr}},
       {{"err", "invalid args `name` for command `set_ptt_key`: invalid type: null, expected a string"}}},
      {"set_ptt_key", {{"name", json::array({"F8"})}},
       {{"err", "invalid args `name` for command `set_ptt_key`: invalid type: sequence, expected a string"}}},
      {"panel_resize", {{"width", 360}},
       {{"err", "invalid args `height` for command `panel_resize`: command panel_resize missing required key height"}}},
      // the first parameter that fails ends the request
      {"panel_resize", {{"width", -1}},
       {{"err", "invalid args `width` for command `panel_resize`: invalid value: integer `-1`, expected u32"}}},
      {"panel_resize", {{"width", 4294967296ULL}, {"height", 10}},
       {{"err", "invalid args `width` for command `panel_resize`: invalid value: integer `4294967296`, expected u32"}}},
      {"panel_resize", {{"width", 360}, {"height", 4.5}},
       {{"err", "invalid args `height` for command `panel_resize`: invalid type: floating point `4.5`, expected u32"}}},
      {"panel_resize", {{"width", "360"}, {"height", 480}},
       {{"err", "invalid args `width` for command `panel_resize`: invalid type: string \"360\", expected u32"}}},
      // extra keys are ignored, for commands with and without parameters
      {"panel_resize", {{"width", 360}, {"height", 480}, {"depth", "x"}},
       {{"ok", nullptr}}},
      {"get_auto_enter", {{"enable", true}, {"x", json::array()}}, {{"ok", false}}},
      {"set_auto_enter", {{"enable", false}, {"name", 5}}, {{"ok", nullptr}}},
  };
  for (const auto& r : rows) EXPECT_EQ(*run(r.command, r.args), r.expected) << r.command << " " << r.args.dump();
  EXPECT_EQ(app->windows["panel"].width, 360);
  EXPECT_EQ(app->windows["panel"].height, 480);
}

TEST_F(Commands, AsynchronousCommandAnswersFromItsTask) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::thread::id ran_on;
  CommandTable table;
  table.add_async("slow_echo", [&](CommandRequest req) -> Task<void> {
    {
      std::unique_lock lk(mu);
      ran_on = std::this_thread::get_id();
      cv.wait(lk, [&] { return open; });
    }
    auto v = command_arg<uint32_t>(req.args, "n", req.command);
    if (!v) {
      req.reply->err(v.error().outer());
      co_return;
    }
    req.reply->ok(*v + 1);
  });
  ASSERT_TRUE(table.is_async("slow_echo"));

  Answer first, second;
  {
    CommandRequest a{"slow_echo", {{"n", 41}}, "panel", app, first.reply()};
    CommandRequest b{"slow_echo", {{"n", "x"}}, "panel", app, second.reply()};
    // Handled at once; the caller's request is handed over whole.
    EXPECT_TRUE(table.dispatch(a));
    EXPECT_TRUE(table.dispatch(b));
    EXPECT_FALSE(a.reply);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(first.answered());
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.wait(), (json{{"ok", 42}}));
  EXPECT_EQ(second.wait(),
            (json{{"err", "invalid args `n` for command `slow_echo`: invalid type: string \"x\", expected u32"}}));
  EXPECT_NE(first.thread, std::this_thread::get_id());
  EXPECT_EQ(first.thread, ran_on);

  // The table can go away while a task still runs.
  Answer late;
  {
    CommandTable gone;
    gone.add_async("later", [](CommandRequest req) -> Task<void> {
      req.reply->ok(req.window);
      co_return;
    });
    CommandRequest r{"later", json::object(), "overlay", app, late.reply()};
    EXPECT_TRUE(gone.dispatch(r));
  }
  EXPECT_EQ(late.wait(), (json{{"ok", "overlay"}}));
}

TEST_F(Commands, AccountAndUpdateCommandsRunAsTasks) {
  // Without an account client (start-up always registers one) the account
  // commands say so, from the runtime's thread.
  for (const std::string name : {"auth_start_login", "auth_get_status", "auth_logout"}) {
    EXPECT_TRUE(program_commands().is_async(name));
    Answer a;
    CommandRequest req{name, json::object(), "panel", app, a.reply()};
    ASSERT_TRUE(dispatch_command(req));
    EXPECT_EQ(a.wait(), (json{{"err", name + ": the account client is not available"}}));
    EXPECT_NE(a.thread, std::this_thread::get_id());
  }
  // Nothing is pending: there is nothing to install, and dismissing is a no-op.
  EXPECT_TRUE(program_commands().is_async("apply_update"));
  EXPECT_EQ(run("apply_update"), (json{{"err", "没有待装更新"}}));
  EXPECT_TRUE(program_commands().is_async("dismiss_update"));
  EXPECT_EQ(run("dismiss_update"), (json{{"ok", nullptr}}));
  EXPECT_FALSE(program_commands().is_async("set_auto_enter"));
}

TEST_F(Commands, UnknownNamesAreNotHandled) {
  EXPECT_FALSE(run("GET_AUTO_ENTER"));
  EXPECT_FALSE(run("get_auto_enter "));
  EXPECT_FALSE(run("plugin:window|show"));
}

TEST_F(Commands, AutoEnterSetterChangesTheFlagThenTheFile) {
  ASSERT_TRUE(load_config());
  auto& logs = test::LogCapture::get();
  logs.clear();
  EXPECT_EQ(*run("set_auto_enter", {{"enable", true}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(state->AUTO_ENTER.load());
  EXPECT_EQ(*run("get_auto_enter"), (json{{"ok", true}}));
  EXPECT_TRUE(load_config()->auto_enter);
  EXPECT_TRUE(has(logs, " INFO quill_talk: auto_enter set to true"));

  EXPECT_EQ(*run("set_auto_enter"),
            (json{{"err", "invalid args `enable` for command `set_auto_enter`: command set_auto_enter missing required "
                          "key enable"}}));
  EXPECT_EQ(run("set_auto_enter", {{"enable", "no"}})->at("err"),
            "invalid args `enable` for command `set_auto_enter`: invalid type: string \"no\", expected a boolean");
  EXPECT_TRUE(state->AUTO_ENTER.load());
}

TEST_F(Commands, SettingsCommandsWithoutTheSharedStateAnswerAnError) {
  app = std::make_shared<test::FakeApp>();  // nothing registered
  for (std::string name : {"get_auto_enter", "set_auto_enter", "set_ptt_key", "pause_ptt_hook", "resume_ptt_hook"})
    EXPECT_EQ(*run(name, {{"enable", true}, {"name", "F8"}}),
              (json{{"err", name + ": the shared state is not available"}}))
        << name;
  EXPECT_FALSE(state->AUTO_ENTER.load());
}

TEST_F(Commands, TriggerKeyIsReadAndPersisted) {
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "RAlt"}}));  // written with defaults
  EXPECT_EQ(*run("set_ptt_key", {{"name", "Ctrl+F8"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "Ctrl+F8"}}));
  test::write_file(tmp.path() / "data" / "quill-talk" / "config.toml", "ptt_key = 5\n");
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "RAlt"}}));
  EXPECT_TRUE(run("set_ptt_key", {{"name", "F9"}})->contains("err"));  // the file cannot be rewritten
}

TEST_F(Commands, PauseStopsTheTriggerUntilResumeOrANewKey) {
  ASSERT_TRUE(load_config());
  ASSERT_EQ(*run("set_ptt_key", {{"name", "Ctrl+F8"}}), (json{{"ok", nullptr}}));
  auto press = [this] {
    auto v = keyboard_hook_proc(state->ptt, {vk::F1 + 7, Edge::Down, kModCtrl, false});
    keyboard_hook_proc(state->ptt, {vk::F1 + 7, Edge::Up, kModCtrl, false});
    return v;
  };
  ASSERT_EQ(press(), Verdict::Swallow);  // the trigger fires

  auto& logs = test::LogCapture::get();
  logs.clear();
  EXPECT_EQ(*run("pause_ptt_hook"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(has(logs, " INFO quill_talk::hook: PTT hook paused"));
  EXPECT_EQ(press(), Verdict::Pass);
  EXPECT_EQ(state->ptt.PTT_MODS.load(), kModCtrl);  // the modifier mask stays

  EXPECT_EQ(*run("resume_ptt_hook"), (json{{"ok", nullptr}}));
  EXPECT_EQ(press(), Verdict::Swallow);

  // Paused again, a new key both revives the trigger and is stored.
  run("pause_ptt_hook");
  EXPECT_EQ(*run("set_ptt_key", {{"name", "F9"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(keyboard_hook_proc(state->ptt, {vk::F1 + 8, Edge::Down, 0, false}), Verdict::Swallow);
  keyboard_hook_proc(state->ptt, {vk::F1 + 8, Edge::Up, 0, false});

  // A settings file that cannot be read: resume answers the failed step and
  // the paused trigger stays paused.
  run("pause_ptt_hook");
  test::write_file(tmp.path() / "data" / "quill-talk" / "config.toml", "ptt_key = [\n");
  EXPECT_EQ(*run("resume_ptt_hook"), (json{{"err", "parse config"}}));
  EXPECT_EQ(keyboard_hook_proc(state->ptt, {vk::F1 + 8, Edge::Down, 0, false}), Verdict::Pass);
}

TEST_F(Commands, PanelResize) {
  EXPECT_EQ(*run("panel_resize", {{"width", 360}, {"height", 480}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(app->windows["panel"].width, 360);
  EXPECT_EQ(app->windows["panel"].height, 480);
  EXPECT_EQ(app->windows["overlay"].width, 0);  // only the panel, whichever window asks
  EXPECT_EQ(*run("panel_resize", {{"width", 100}, {"height", 90}}, "overlay"), (json{{"ok", nullptr}}));
  EXPECT_EQ(app->windows["panel"].width, 100);

  EXPECT_EQ(*run("panel_resize", {{"width", 100000}, {"height", 480}}), (json{{"err", "window size out of range"}}));
  app->failing.insert("set_size");
  EXPECT_EQ(*run("panel_resize", {{"width", 360}, {"height", 480}}), (json{{"err", "set_size failed"}}));
  app->windows.erase("panel");
  EXPECT_EQ(*run("panel_resize", {{"width", 360}, {"height", 480}}), (json{{"err", "panel window not found"}}));
}

#ifndef _WIN32  // the desktop's URL opener found on PATH (xdg-open), and /proc
TEST_F(Commands, OfficialSiteOpensThroughTheUrlOpenerWithoutWaiting) {
  test::write_file(bin / "hold", "");
  EXPECT_EQ(*run("open_official_site"), (json{{"ok", nullptr}}));
  // Answered while the opener still runs; it got the address as its one argument.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin / "opened"); }));
  auto lines = test::read_file(bin / "opened");
  auto pid = std::stoi(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), std::string(kSiteUrl) + "\n");
  auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  EXPECT_TRUE(std::filesystem::exists(proc));
  // Once it ends it is reaped: no zombie stays behind.
  test::write_file(bin / "go", "");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));

  // No opener to start: the start's error text.
  std::filesystem::remove(bin / "xdg-open");
  test::ScopedEnv no_opener{"PATH", bin.string()};
  EXPECT_EQ(*run("open_official_site"), (json{{"err", "start xdg-open: No such file or directory"}}));
}
#endif

TEST_F(Commands, OverLongTriggerNamesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(load_config());
  ASSERT_EQ(*run("set_ptt_key", {{"name", "Ctrl+F8"}}), (json{{"ok", nullptr}}));
  const uint32_t vk = state->ptt.PTT_VK.load();
  const uint8_t mods = state->ptt.PTT_MODS.load();
  auto& logs = test::LogCapture::get();
  for (size_t size : {kMaxTriggerNameBytes + 1, size_t{10} << 20}) {
    logs.clear();
    std::string name(size, 'A');
    EXPECT_EQ(*run("set_ptt_key", {{"name", name}}),
              (json{{"err", fmt::format("trigger name too long: {} bytes, at most 512", size)}}));
    EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "Ctrl+F8"}}));
    EXPECT_EQ(state->ptt.PTT_VK.load(), vk);
    EXPECT_EQ(state->ptt.PTT_MODS.load(), mods);
    EXPECT_TRUE(logs.find("AAAA").empty());
  }
  // The longest accepted name is an unknown one, stored as given.
  std::string longest(kMaxTriggerNameBytes, 'B');
  EXPECT_EQ(*run("set_ptt_key", {{"name", longest}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", longest}}));
}

TEST_F(Commands, ALineBreakInATriggerNameIsLoggedEscaped) {
  ASSERT_TRUE(load_config());
  auto& logs = test::LogCapture::get();
  logs.clear();
  const std::string forged = "F8\n2025-03-01T08:15:30.123456Z  INFO quill_talk: forged";
  EXPECT_EQ(*run("set_ptt_key", {{"name", forged}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", forged}}));  // stored as given
  auto lines = logs.find("forged");
  ASSERT_EQ(lines.size(), 2u);  // the trigger's line and the setter's line
  for (const auto& l : lines) {
    EXPECT_NE(l.find("F8\\n2025-03-01T08:15:30.123456Z  INFO quill_talk: forged"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
}

TEST_F(Commands, AutostartFlagIsConsumedOnce) {
  auto flag = std::make_shared<AutostartFlag>();
  flag->value = true;
  app->registry.manage(flag);
  EXPECT_EQ(*run("consume_autostart_flag"), (json{{"ok", true}}));
  EXPECT_EQ(*run("consume_autostart_flag"), (json{{"ok", false}}));
}

TEST_F(Commands, AutostartSwitchGoesThroughTheExtension) {
  auto& logs = test::LogCapture::get();
  logs.clear();
  EXPECT_EQ(*run("get_autostart_enabled"), (json{{"ok", false}}));
  EXPECT_EQ(*run("set_autostart_enabled", {{"enable", true}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app->autostart_ext.enabled);
  EXPECT_TRUE(has(logs, " INFO quill_talk: autostart set to true"));
  app->autostart_ext.fail_disable = true;
  EXPECT_EQ(*run("set_autostart_enabled", {{"enable", false}}), (json{{"err", "disable refused"}}));
  EXPECT_FALSE(has(logs, "autostart set to false"));
  app->autostart_ext.fail_query = true;
  EXPECT_EQ(*run("get_autostart_enabled"), (json{{"err", "query refused"}}));
}

TEST_F(Commands, AppInfo) {
  auto r = run("get_app_info");
  EXPECT_EQ(r->at("ok").at("app_version"), "0.6.3");
  EXPECT_FALSE(r->at("ok").at("os_version").get<std::string>().empty());
  EXPECT_EQ(r->at("ok").dump().find("{\"app_version\""), 0u);  // in this order
}

}  // namespace

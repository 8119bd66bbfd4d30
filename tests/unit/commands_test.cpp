// The program's own commands that the shell already carries.
#include <gtest/gtest.h>

#include "app_state.h"
#include "bridge.h"
#include "commands.h"
#include "config.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "test_util.h"

using namespace quill;
using nlohmann::json;

namespace {

bool has(test::LogCapture& logs, const std::string& text) { return !logs.find(text).empty(); }

struct Commands : ::testing::Test {
  test::TempDir tmp;
  test::ScopedEnv data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();

  // Runs a command; nullopt when the handler does not know it.
  std::optional<json> run(const std::string& name, json args = json::object()) {
    std::string got;
    CommandRequest req{name, std::move(args), "panel", app, std::make_shared<Reply>([&](std::string e) { got = e; })};
    if (!dispatch_command(req)) return std::nullopt;
    req.reply.reset();
    return json::parse(got);
  }
};

TEST_F(Commands, UnknownNamesAreNotHandled) {
  EXPECT_FALSE(run("GET_AUTO_ENTER"));
  EXPECT_FALSE(run("get_auto_enter "));
  EXPECT_FALSE(run("plugin:window|show"));
}

TEST_F(Commands, AutoEnterSetterChangesTheFlagThenTheFile) {
  ASSERT_TRUE(load_config());
  AUTO_ENTER = false;
  auto& logs = test::LogCapture::get();
  logs.clear();
  EXPECT_EQ(*run("set_auto_enter", {{"enable", true}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(AUTO_ENTER.load());
  EXPECT_EQ(*run("get_auto_enter"), (json{{"ok", true}}));
  EXPECT_TRUE(load_config()->auto_enter);
  EXPECT_TRUE(has(logs, " INFO quill_talk: auto_enter set to true"));

  EXPECT_EQ(*run("set_auto_enter"),
            (json{{"err", "invalid args `enable` for command `set_auto_enter`: command set_auto_enter missing required "
                          "key enable"}}));
  EXPECT_EQ(run("set_auto_enter", {{"enable", "no"}})->at("err"),
            "invalid args `enable` for command `set_auto_enter`: invalid type: string \"no\", expected a boolean");
  EXPECT_TRUE(AUTO_ENTER.load());
  AUTO_ENTER = false;
}

TEST_F(Commands, TriggerKeyIsReadAndPersisted) {
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "RAlt"}}));  // written with defaults
  EXPECT_EQ(*run("set_ptt_key", {{"name", "Ctrl+F8"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "Ctrl+F8"}}));
  test::write_file(tmp.path() / "data" / "quill-talk" / "config.toml", "ptt_key = 5\n");
  EXPECT_EQ(*run("get_ptt_key"), (json{{"ok", "RAlt"}}));
  EXPECT_TRUE(run("set_ptt_key", {{"name", "F9"}})->contains("err"));  // the file cannot be rewritten
}

TEST_F(Commands, AutostartFlagIsConsumedOnce) {
  auto flag = std::make_shared<AutostartFlag>();
  flag->value = true;
  app->registry.manage(flag);
  EXPECT_EQ(*run("consume_autostart_flag"), (json{{"ok", true}}));
  EXPECT_EQ(*run("consume_autostart_flag"), (json{{"ok", false}}));
}

TEST_F(Commands, AutostartSwitchGoesThroughTheExtension) {
  EXPECT_EQ(*run("get_autostart_enabled"), (json{{"ok", false}}));
  EXPECT_EQ(*run("set_autostart_enabled", {{"enable", true}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(app->autostart_ext.enabled);
  app->autostart_ext.fail_disable = true;
  EXPECT_EQ(*run("set_autostart_enabled", {{"enable", false}}), (json{{"err", "disable refused"}}));
}

TEST_F(Commands, AppInfo) {
  auto r = run("get_app_info");
  EXPECT_EQ(r->at("ok").at("app_version"), "0.6.3");
  EXPECT_FALSE(r->at("ok").at("os_version").get<std::string>().empty());
}

}  // namespace

// Start with the system: the defaults the setup hook applies (the XDG back
// end's tests are with the Linux back ends' tests).
#include <gtest/gtest.h>

#include "autostart.h"
#include "config.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "test_util.h"

using namespace quill;

namespace {

// LogCapture is one shared object, so a test that checks log text clears it first; otherwise a
// line left by an earlier test would satisfy this.
bool has(test::LogCapture& logs, const std::string& text) { return !logs.find(text).empty(); }

// tmp is declared first because the data home and cfg() both build their paths from it, and
// members are constructed in declaration order.
struct Defaults : ::testing::Test {
  test::TempDir tmp;
  test::ScopedDataHome data{tmp.path() / "data"};
  test::FakeAutostart ext;
  std::filesystem::path cfg() { return tmp.path() / "data" / "quill-talk" / "config.toml"; }
  // The F8 line is always written, so a test can tell whether rewriting the flags kept an
  // unrelated setting. The argument is appended as raw TOML, so it must be whole lines.
  void write_flags(const std::string& flags) { test::write_file(cfg(), "ptt_key = \"F8\"\n" + flags); }
  // Parses the file anew on each call, so the checks see what was stored on disk.
  AppConfig read() { return *parse_app_config(test::read_file(cfg())); }
};

TEST_F(Defaults, FirstRunRegistersAndRecordsBothFlags) {
  write_flags("");
  apply_autostart_defaults(ext);
  // The exact list also shows that a first run registers without asking is_enabled first.
  EXPECT_EQ(ext.calls, (std::vector<std::string>{"enable"}));
  EXPECT_TRUE(ext.enabled);
  EXPECT_TRUE(read().autostart_default_applied);
  EXPECT_TRUE(read().autostart_args_migrated);
  EXPECT_EQ(read().ptt_key, "F8");
  ext.calls.clear();
  apply_autostart_defaults(ext);  // later starts leave the user's choice alone
  EXPECT_TRUE(ext.calls.empty());
}

TEST_F(Defaults, FirstRunRecordsTheFlagsEvenWhenRegistrationFails) {
  write_flags("");
  ext.fail_enable = true;
  auto& logs = test::LogCapture::get();
  logs.clear();
  apply_autostart_defaults(ext);
  // The flag is stored although enable was refused, so the failed attempt still counts as the
  // first run.
  EXPECT_TRUE(read().autostart_default_applied);
  EXPECT_TRUE(has(logs, " WARN quill_talk: first-run autostart enable failed: enable refused"));
}

TEST_F(Defaults, AnOldEntryIsRegisteredAgainOnce) {
  // Default applied but no migration flag: this combination selects the migration path instead of
  // the first-run path.
  write_flags("autostart_default_applied = true\n");
  ext.enabled = true;
  auto& logs = test::LogCapture::get();
  logs.clear();
  apply_autostart_defaults(ext);
  // The entry is removed before it is registered again, and only after is_enabled reported one.
  EXPECT_EQ(ext.calls, (std::vector<std::string>{"is_enabled", "disable", "enable"}));
  EXPECT_TRUE(has(logs, " INFO quill_talk: autostart args migrated to include --autostart"));
  EXPECT_TRUE(read().autostart_args_migrated);
  ext.calls.clear();
  apply_autostart_defaults(ext);
  EXPECT_TRUE(ext.calls.empty());
}

TEST_F(Defaults, MigrationWithoutAnEntryOnlyRecordsTheFlag) {
  write_flags("autostart_default_applied = true\n");
  apply_autostart_defaults(ext);
  EXPECT_EQ(ext.calls, (std::vector<std::string>{"is_enabled"}));
  EXPECT_FALSE(ext.enabled);
  EXPECT_TRUE(read().autostart_args_migrated);
}

TEST_F(Defaults, MigrationFailuresAreWarnings) {
  write_flags("autostart_default_applied = true\n");
  ext.enabled = true;
  // With both steps refused, the two warnings show that a failed disable does not stop the enable
  // after it. The flag is recorded all the same, but the success line must not appear.
  ext.fail_disable = true;
  ext.fail_enable = true;
  auto& logs = test::LogCapture::get();
  logs.clear();
  apply_autostart_defaults(ext);
  EXPECT_TRUE(has(logs, " WARN quill_talk: autostart args migration: disable failed: disable refused"));
  EXPECT_TRUE(has(logs, " WARN quill_talk: autostart args migration: re-enable failed: enable refused"));
  EXPECT_FALSE(has(logs, "migrated to include"));
  EXPECT_TRUE(read().autostart_args_migrated);
}

TEST_F(Defaults, AnUnreadableSettingsFileSkipsEverything) {
  // A string where a boolean belongs makes the whole file unusable. The file must then stay byte
  // for byte as it was, with no defaults written over it.
  test::write_file(cfg(), "auto_enter = \"yes\"\n");
  apply_autostart_defaults(ext);
  EXPECT_TRUE(ext.calls.empty());
  EXPECT_EQ(test::read_file(cfg()), "auto_enter = \"yes\"\n");
}

}  // namespace

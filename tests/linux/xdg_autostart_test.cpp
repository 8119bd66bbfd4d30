// Start with the system on Linux: the desktop entry's quoting and the XDG
// autostart back end.
#include <gtest/gtest.h>

#include "autostart.h"
#include "platform/linux/desktop_entry.h"
#include "unit/test_util.h"

using namespace quill;

namespace {

TEST(DesktopEntry, QuotesExecArgumentsAsTheSpecificationOfDesktopEntriesWants) {
  struct Case {
    std::string in, out;
  };
  // A space, a double quote, a dollar sign or a backtick puts the argument in quotes. A percent
  // sign is doubled without quotes, because a single one starts a field code in Exec. An empty
  // argument becomes a quoted pair, or it would vanish from the command line.
  const Case cases[] = {
      {"/usr/bin/quill-talk", "/usr/bin/quill-talk"},
      {"--autostart", "--autostart"},
      {"/opt/My App/quill", "\"/opt/My App/quill\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/$HOME`x`", "\"/opt/\\$HOME\\`x\\`\""},
      {"/opt/100%", "/opt/100%%"},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in), c.out) << c.in;
  auto entry = autostart_desktop_entry("MIVO-Vizuz", "/opt/a\\b c/quill", {"--autostart"});
  // The single backslash is escaped once for the quoted argument and again for the file's string
  // values, which makes four in the entry and eight in this literal.
  EXPECT_NE(entry.find("\nExec=\"/opt/a\\\\\\\\b c/quill\" --autostart\n"), std::string::npos) << entry;
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  EXPECT_NE(entry.find("\nName=MIVO-Vizuz\n"), std::string::npos);
}

TEST(XdgAutostart, EnableDisableAndQuery) {
  test::TempDir tmp;
  // Moves the configuration folder into the temporary one, so the test leaves the user's real
  // autostart entries alone.
  test::ScopedEnv cfg("XDG_CONFIG_HOME", tmp.path().string());
  auto a = make_xdg_autostart("app.example.test", "MIVO-Vizuz", "/usr/bin/quill-talk", {"--autostart"});
  EXPECT_EQ(*a->is_enabled(), false);
  ASSERT_TRUE(a->enable());
  EXPECT_EQ(*a->is_enabled(), true);
  auto text = test::read_file(tmp.path() / "autostart" / "app.example.test.desktop");
  EXPECT_NE(text.find("\nExec=/usr/bin/quill-talk --autostart\n"), std::string::npos) << text;
  ASSERT_TRUE(a->disable());
  EXPECT_EQ(*a->is_enabled(), false);
  EXPECT_TRUE(a->disable());  // nothing to remove is fine
}

}  // namespace

// Library log records (GLib and what logs through it) in the process log.
#include <gtest/gtest.h>

#include <glib.h>

#include "fakes/log_capture.h"
#include "library_log.h"

namespace quill {
namespace {

TEST(LibraryLog, DomainsBecomeTargets) {
  // Domains are lowercased and a dash becomes `::`, so `GLib-GIO` gives `glib::gio`. An empty
  // domain counts as GLib's own.
  const std::pair<const char*, const char*> cases[] = {
      {"GLib", "glib"},     {"GLib-GIO", "glib::gio"}, {"GLib-GObject", "glib::gobject"},
      {"Gtk", "gtk"},       {"WebKit", "webkit"},      {"", "glib"},
  };
  for (const auto& [domain, target] : cases) EXPECT_EQ(library_log_target(domain), target) << domain;
}

// The capture's filter passes "glib" from WARN on and nothing of "gtk".
TEST(LibraryLog, GlibRecordsLandInTheLogUnderTheirTargetAndTheFilterDecides) {
  auto& cap = test::LogCapture::get();
  // A local static routes the library logs once per process, even if the test is run repeatedly.
  static bool routed = [] {
    platform::route_library_logs();
    return true;
  }();
  ASSERT_TRUE(routed);
  cap.clear();
  // The arguments are formatted first and the line feed becomes a space, so the record stays on
  // one line: `library warning 42 second line`.
  g_log("GLib", G_LOG_LEVEL_WARNING, "library warning %d\nsecond line", 42);
  g_log("GLib", G_LOG_LEVEL_MESSAGE, "library message below the filter");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "warning of a target the filter leaves out");
  // GLib's critical level is logged as ERROR, its warning level as WARN. The message level lies
  // below WARN and is filtered out.
  g_log("GLib", G_LOG_LEVEL_CRITICAL, "library critical");

  auto warn = cap.find("library warning 42");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN glib: library warning 42 second line\n"), std::string::npos) << warn[0];
  auto critical = cap.find("library critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_NE(critical[0].find("ERROR glib: library critical\n"), std::string::npos) << critical[0];
  EXPECT_TRUE(cap.find("below the filter").empty());
  EXPECT_TRUE(cap.find("the filter leaves out").empty());
}

}  // namespace
}  // namespace quill

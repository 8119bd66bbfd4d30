/*
 * Checks how raw system versions become the one-line description of the operating system. Windows
 * versions go straight through format_windows_version, other systems through describe_os, and
 * Linux first has its os-release text and kernel version reduced to a type, name and version.
 * Fixed inputs cover the rules, and a last call asks the machine that runs the test.
 */
#include <gtest/gtest.h>

#include "os_info.h"
#include "platform/linux/os_release.h"

using namespace quill;

TEST(OsInfo, WindowsVersionTable) {
  // Build 22000 is where Windows 11 begins, so 21999 is still 10. A leading zero or plus sign is
  // accepted, and the prefix may be absent. 4294967295 is the largest build that fits 32 bits; one
  // more, like any text that is no number, is shown unchanged after "Windows".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.19045", "Windows 10 (Build 19045)"},    {"10.0.21999", "Windows 10 (Build 21999)"},
      {"10.0.22000", "Windows 11 (Build 22000)"},    {"10.0.26100", "Windows 11 (Build 26100)"},
      {"10.0.9999", "Windows 10.0.9999"},            {"6.1.7601", "Windows 6.1.7601"},
      {"10.0.022631", "Windows 11 (Build 22631)"},   {"10.0.+22631", "Windows 11 (Build 22631)"},
      {"10.0.", "Windows 10.0."},                    {"10.0.4294967296", "Windows 10.0.4294967296"},
      {"abc", "Windows abc"},                        {"10.0.-22631", "Windows 10.0.-22631"},
      {"10.0.+", "Windows 10.0.+"},                  {"22631", "Windows 11 (Build 22631)"},
      {"10.0.4294967295", "Windows 11 (Build 4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_windows_version(c.in), c.out) << c.in;
}

TEST(OsInfo, OtherSystems) {
  EXPECT_EQ(describe_os(OsType::Linux, "Linux", "6.1.0"), "Linux 6.1.0");
  // The fixed spelling "macOS" replaces the name passed in.
  EXPECT_EQ(describe_os(OsType::MacOs, "Mac OS", "14.1"), "macOS 14.1");
  EXPECT_EQ(describe_os(OsType::Other, "Debian GNU/Linux", "12"), "Debian GNU/Linux 12");
  auto linux_description = [](std::string_view os_release, std::string_view kernel) {
    auto v = platform::linux_os_version(os_release, kernel);
    return describe_os(v.type, v.name, v.version);
  };
  EXPECT_EQ(linux_description("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                              "VERSION_ID=\"12\"\n",
                              "6.1.0-18-amd64"),
            "Debian GNU/Linux 12");
  // With no version in the os-release text, the name is dropped as well and the kernel version is
  // shown after "Linux".
  EXPECT_EQ(linux_description("NAME=Arch\n", "6.7.1"), "Linux 6.7.1");
  EXPECT_EQ(linux_description("", "6.7.1"), "Linux 6.7.1");
  auto live = os_description();
  // The result depends on the machine, so only its form is checked: some text, on one line.
  EXPECT_FALSE(live.empty());
  EXPECT_EQ(live.find('\n'), std::string::npos);
}

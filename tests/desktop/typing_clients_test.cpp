// Text injection into real clients that read keys in different ways: a GTK
// field, xterm, Debian's Chromium (a textarea page) and a Tk text widget
// with its input method on. Each client is started once and gets mixed
// texts 20 times; every run must arrive exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/desktop_util.h"
#include "inject.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

const std::string kHelperSources = QUILL_HELPER_SOURCES;

struct Client {
  const char* name;
  const char* title;    // its window's title
  const char* program;  // must be installed for the test to run
  test::ProbeCommand (*command)();
  friend void PrintTo(const Client& c, std::ostream* os) { *os << c.name; }
};

const Client kClients[] = {
    {"gtk", "typing-gtk", "", [] { return test::ProbeWindow::gtk_command("typing-gtk"); }},
    {"xterm", "typing-xterm", "/usr/bin/xterm",
     [] {
       return test::ProbeCommand{{"xterm", "-u8", "-T", "typing-xterm", "-e", std::string(QUILL_HELPERS) + "/tty_probe"},
                                 {{"LC_ALL", "C.UTF-8"}}};
     }},
    {"chromium", "typing-chromium", "/usr/bin/chromium",
     [] { return test::ProbeCommand{{"node", kHelperSources + "/chromium_probe.mjs", "typing-chromium"}, {}}; }},
    {"tk", "typing-tk", "/usr/bin/wish",
     [] {
       return test::ProbeCommand{{"wish", kHelperSources + "/tk_probe.tcl", "typing-tk"}, {{"LC_ALL", "C.UTF-8"}}};
     }},
};

// Chinese, English, digits, punctuation, an emoji, a tab and a line feed.
// The second text starts with letters after a text that left other
// characters on the spare keycodes; the third has more distinct characters
// (80) than the spare keycodes of the test desktop can hold at once (19
// keys of four characters), so they change meaning within the text.
const std::string kTexts[] = {
    "文本 123, ok! 😀\t低高\n结束。",
    "abcd 低低低低低低高 (x=7)?\t🎉\nend",
    "今天我们在会议上讨论了新产品的设计方案，大家都觉得很好。Next: ship v2!\n"
    "春夏秋冬东南西北，山川河流花草树木，红橙黄绿青蓝紫，甲乙丙丁戊己庚辛壬癸；子丑寅卯辰巳午未申酉戌亥，"
    "金木水火土。\n谢谢🙏",
};

// How long a client may take to show a text, however loaded the machine;
// QUILL_TEST_TYPING_WAIT_MS overrides it.
std::chrono::milliseconds text_deadline() {
  if (const char* v = std::getenv("QUILL_TEST_TYPING_WAIT_MS")) return std::chrono::milliseconds(std::atol(v));
  return 30s;
}

// Waits until the client shows `want`; gives up at once when what it shows
// is no longer a beginning of `want` (a typed character is never taken back).
bool shows_exactly(test::ProbeWindow& w, const std::string& want, std::string& got) {
  return test::wait_until(
             [&] {
               got = w.text().value_or("<no answer>");
               return got == want || want.compare(0, got.size(), got) != 0;
             },
             text_deadline()) &&
         got == want;
}

class TypingInto : public ::testing::TestWithParam<Client> {};

TEST_P(TypingInto, EveryRunArrivesExactly) {
  if (!test::desktop_available()) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  const Client& c = GetParam();
  if (*c.program) {
    ASSERT_TRUE(std::filesystem::exists(c.program)) << c.program << " (scripts/bootstrap.sh installs it)";
  }
  test::ProbeWindow w(c.command());
  unsigned long id = 0;
  ASSERT_TRUE(w.wait_line(
      [&](const std::string& l) {
        if (l.rfind("ready ", 0) != 0) return false;
        id = std::stoul(l.substr(6));
        return true;
      },
      60s))
      << c.name;
  auto focused = [](const std::string& l) { return l == "focus"; };
  test::XConnection x;
  // The client's own window (a browser's probe cannot name it: found by title).
  if (!id) {
    ASSERT_TRUE(test::wait_until([&] { return (id = x.find(c.title)) != 0; }, 60s)) << c.name;
  }
  if (!w.wait_line(focused, 10s)) {
    // The window manager may keep the focus where the last typing went, or
    // the window had it before the probe asked to hear of it: away and back.
    XSetInputFocus(x.get(), DefaultRootWindow(x.get()), RevertToParent, CurrentTime);
    XSync(x.get(), 0);
    XSetInputFocus(x.get(), id, RevertToParent, CurrentTime);
    XSync(x.get(), 0);
  }
  ASSERT_TRUE(w.wait_line(focused, 60s)) << c.name;
  // Keys go where the X input focus is, whatever the client believes (a
  // browser page driven by its test tool may report a focus it lacks).
  if (!test::wait_until([&] { return x.focus_inside(id); }, 10s)) {
    XSetInputFocus(x.get(), id, RevertToParent, CurrentTime);
    XSync(x.get(), 0);
  }
  ASSERT_TRUE(test::wait_until([&] { return x.focus_inside(id); }, 30s)) << c.name << " never got the input focus";
  if (std::string(c.name) == "tk") {
    EXPECT_TRUE(w.saw("im 1")) << "Tk runs without its input method";
  }

  constexpr int kRuns = 20;
  int exact = 0;
  std::string wrong;
  for (int i = 0; i < kRuns; ++i) {
    const std::string& text = kTexts[i % std::size(kTexts)];
    w.clear();
    OwnTyping own;
    auto typed = inject_text(text, false, own);
    ASSERT_TRUE(typed) << typed.error().chain();
    std::string got;
    if (shows_exactly(w, text, got))
      ++exact;
    else
      wrong += "\n  run " + std::to_string(i) + ": [" + got + "]";
  }
  EXPECT_EQ(exact, kRuns) << c.name << ", wrong runs:" << wrong;
}

INSTANTIATE_TEST_SUITE_P(Clients, TypingInto, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<Client>& i) { return std::string(i.param.name); });


}  // namespace
}  // namespace quill

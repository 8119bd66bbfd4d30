/*
 * Feeds made-up key and button events to the PTT hook and checks what comes out: the verdict on
 * the event, the Down and Up events on the channel, and the log lines. Tests on HookTest get a
 * fresh PttState whose sender is set in SetUp; they parse a decl into it, send events through
 * key() and mouse(), and drain the channel with take(). The parser and the key matcher are also
 * checked by tables without any state. The remaining tests cover the set-once cell, the own-typing
 * window and two ways in which installing fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "hook.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

// A fresh trigger with the channel the engine would receive its events on.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sender goes into the state's set-once cell, which accepts it because the fixture, and
    // with it the state, is built anew for each test.
    auto [tx, events] = Channel<PttEvent>::make();
    EXPECT_TRUE(ptt->PTT_SENDER.set(tx));
    rx = std::make_unique<Channel<PttEvent>::Receiver>(std::move(events));
    // The log capture is shared between tests, so lines left by an earlier one would be found by
    // the searches here.
    test::LogCapture::get().clear();
  }
  // The events sent since the last call.
  std::vector<PttEvent> take() {
    // Drained without waiting: an empty channel gives an empty vector, so a test can also assert
    // that nothing was sent.
    std::vector<PttEvent> out;
    while (auto e = rx->try_recv()) out.push_back(*e);
    return out;
  }
  // `own` marks the event as typed by the program itself, which the hook passes on. mouse() has no
  // such parameter, so the test for own events calls mouse_hook_proc directly.
  Verdict key(uint32_t vk, Edge edge, uint8_t mods = 0, bool own = false) {
    return keyboard_hook_proc(*ptt, {vk, edge, mods, own});
  }
  Verdict mouse(uint8_t kind, Edge edge, uint8_t mods = 0) { return mouse_hook_proc(*ptt, {kind, edge, mods, false}); }

  std::shared_ptr<PttState> ptt = std::make_shared<PttState>();
  std::unique_ptr<Channel<PttEvent>::Receiver> rx;
};

constexpr auto D = Edge::Down;
constexpr auto U = Edge::Up;
constexpr auto P = Verdict::Pass;
constexpr auto S = Verdict::Swallow;

// The part after the last plus sign is the key or button, and the parts before it count only if
// they are modifier names: "A+B" is B alone and "ctrl+A" is A without modifiers. The bits are Ctrl
// 1, Shift 2, Alt 4 and Win 8, so Ctrl+Shift gives 0b0011, and naming Ctrl twice still gives
// 0b0001. In "Shift+Ctrl" the last part is the key itself, hence vk 0x11 with the Shift bit.
TEST(PttGrammar, EveryRow) {
  struct Row {
    const char* decl;
    uint8_t mouse, mods;
    uint32_t vk;
  } rows[] = {
      {"A", 0, 0, 0x41},          {"Z", 0, 0, 0x5A},          {"0", 0, 0, 0x30},
      {"9", 0, 0, 0x39},          {"F1", 0, 0, 0x70},         {"F9", 0, 0, 0x78},
      {"F10", 0, 0, 0x79},        {"F12", 0, 0, 0x7B},        {"F16", 0, 0, 0x7F},
      {"Tab", 0, 0, 0x09},        {"Enter", 0, 0, 0x0D},      {"Space", 0, 0, 0x20},
      {"Backspace", 0, 0, 0x08},  {"CapsLock", 0, 0, 0x14},   {"NumLock", 0, 0, 0x90},
      {"ScrollLock", 0, 0, 0x91}, {"Shift", 0, 0, 0x10},      {"Ctrl", 0, 0, 0x11},
      {"Alt", 0, 0, 0x12},        {"Win", 0, 0, 0x5B},        {"LShift", 0, 0, 0xA0},
      {"RShift", 0, 0, 0xA1},     {"LCtrl", 0, 0, 0xA2},      {"RCtrl", 0, 0, 0xA3},
      {"LAlt", 0, 0, 0xA4},       {"RAlt", 0, 0, 0xA5},       {"LWin", 0, 0, 0x5B},
      {"RWin", 0, 0, 0x5C},       {"MouseX1", 1, 0, 0},       {"MouseX2", 2, 0, 0},
      {"MouseMiddle", 3, 0, 0},   {"MouseLeft", 4, 0, 0},     {"MouseRight", 5, 0, 0},
      // modifiers
      {"Ctrl+Shift+F8", 0, 0b0011, 0x77}, {"Ctrl+Alt+Shift+Win+F8", 0, 0b1111, 0x77},
      {"Alt+MouseX1", 1, 0b0100, 0},  {"Win+A", 0, 0b1000, 0x41}, {"A+B", 0, 0, 0x42},
      {"Ctrl+Ctrl+A", 0, 0b0001, 0x41}, {"ctrl+A", 0, 0, 0x41}, {"+A", 0, 0, 0x41},
      {"Shift+Ctrl", 0, 0b0010, 0x11},
      // off: empty, lower case, out of range, other words, spaces
      {"", 0, 0, 0},      {"ctrl+a", 0, 0, 0},  {"a", 0, 0, 0},    {"F0", 0, 0, 0},
      {"F17", 0, 0, 0},   {"F01", 0, 0, 0},     {" RAlt", 0, 0, 0}, {"RAlt ", 0, 0, 0},
      {"Ctrl+", 0, 0b0001, 0}, {"Escape", 0, 0, 0}, {"AB", 0, 0, 0},   {"mouseleft", 0, 0, 0},
      {"Ctrl+Shift+", 0, 0b0011, 0},
  };
  for (const auto& r : rows) {
    PttTrigger t = parse_ptt_spec(r.decl);
    // A trigger is off when mouse and vk are both 0. The modifiers do not decide that: "Ctrl+" is
    // off although its mods are 0b0001.
    EXPECT_EQ(t.mouse, r.mouse) << r.decl;
    EXPECT_EQ(t.mods, r.mods) << r.decl;
    EXPECT_EQ(t.vk, r.vk) << r.decl;
  }
}

// Win and LWin both parse to vk 0x5B, so the code alone cannot tell them apart. any_side carries
// the difference: with it 0x5C matches as well, without it just 0x5B does.
TEST(PttGrammar, SidelessNamesMatchBothSides) {
  struct Row {
    const char* decl;
    std::vector<uint32_t> match, no_match;
  } rows[] = {
      {"Shift", {0x10, 0xA0, 0xA1}, {0xA2}},  {"Ctrl", {0x11, 0xA2, 0xA3}, {0xA0}},
      {"Alt", {0x12, 0xA4, 0xA5}, {0xA3}},    {"Win", {0x5B, 0x5C}, {0xA4}},
      {"LWin", {0x5B}, {0x5C}},               {"RAlt", {0xA5}, {0xA4, 0x12}},
      {"LShift", {0xA0}, {0xA1, 0x10}},       {"F8", {0x77}, {0x78}},
      {"", {}, {0, 0xA5}},
  };
  for (const auto& r : rows) {
    PttTrigger t = parse_ptt_spec(r.decl);
    for (uint32_t v : r.match) EXPECT_TRUE(trigger_key_matches(t.vk, t.any_side, v)) << r.decl << " " << v;
    // The empty decl has vk 0 and must not match an event whose code is 0 either, or a trigger
    // that is off would fire on such an event.
    for (uint32_t v : r.no_match) EXPECT_FALSE(trigger_key_matches(t.vk, t.any_side, v)) << r.decl << " " << v;
  }
}

TEST_F(HookTest, ParseAppliesStateAndLogs) {
  // Stands for a press begun under the former trigger. Parsing has to clear it, or the first
  // release of the new trigger would end a press that it never began.
  ptt->PTT_PRESSED = true;
  parse_ptt_key(*ptt, "Ctrl+Shift+F8");
  EXPECT_EQ(ptt->PTT_MOUSE.load(), 0);
  EXPECT_EQ(ptt->PTT_MODS.load(), 0b0011);
  EXPECT_EQ(ptt->PTT_VK.load(), 0x77u);
  EXPECT_FALSE(ptt->PTT_PRESSED.load());
  parse_ptt_key(*ptt, "Alt+MouseX2");
  parse_ptt_key(*ptt, "bogus");
  auto lines = test::LogCapture::get().find("PTT combo set to");
  // One line for each parse, the decl that names no key included, so the log shows when a setting
  // has turned the trigger off.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("INFO quill_talk::hook: PTT combo set to 'Ctrl+Shift+F8' (kind=0, mods=0b0011, vk=0x77)"),
            std::string::npos);
  EXPECT_NE(lines[1].find("PTT combo set to 'Alt+MouseX2' (kind=2, mods=0b0100, vk=0x00)"), std::string::npos);
  EXPECT_NE(lines[2].find("PTT combo set to 'bogus' (kind=0, mods=0b0000, vk=0x00)"), std::string::npos);
  // Clearing the old press is silent: no Up is sent for it.
  EXPECT_TRUE(take().empty());
}

// A scripted sequence of events for one trigger decl: the verdict of each
// event and the PttEvents sent so far.
struct Step {
  bool is_mouse;
  uint32_t code;  // vk, or mouse kind
  Edge edge;
  // The modifiers reported as held at the moment of the event, as kMod bits.
  uint8_t mods;
  Verdict want;
};

struct Script {
  const char* name;
  const char* decl;
  std::vector<Step> steps;
  // What the channel must hold, in order, once all the steps have run; it is compared once for the
  // script, not after each step.
  std::vector<PttEvent> events;
};

// A press needs the trigger's modifiers and may have more; it is swallowed and sends Down. Repeats
// while it is held are swallowed without an event. A release is swallowed and sends Up if a press
// is on, whatever modifiers are held by then, and otherwise passes. For Ctrl+Shift+F8, the key
// with Ctrl alone passes, and so does its release; with Ctrl, Shift and Alt it is swallowed, and
// the release with no modifiers still sends Up.
TEST_F(HookTest, DecisionTables) {
  const uint8_t ctrl = kModCtrl, shift = kModShift, alt = kModAlt, win = kModWin;
  using E = PttEvent;
  Script scripts[] = {
      {"RAlt held and released; left Alt passes",
       "RAlt",
       {{false, 0xA5, D, 0, S}, {false, 0xA5, D, alt, S}, {false, 0xA5, D, alt, S}, {false, 0xA5, U, alt, S},
        {false, 0xA4, D, 0, P}, {false, 0xA4, U, alt, P}},
       {E::Down, E::Up}},
      {"Ctrl+Shift+F8 needs both modifiers, extra ones do not matter",
       "Ctrl+Shift+F8",
       {{false, 0x77, D, 0, P}, {false, 0x77, U, 0, P}, {false, 0x77, D, ctrl, P}, {false, 0x77, U, ctrl, P},
        {false, 0x77, D, ctrl | shift | alt, S}, {false, 0x77, U, 0, S}},
       {E::Down, E::Up}},
      {"F8 fires with Ctrl held", "F8", {{false, 0x77, D, ctrl, S}, {false, 0x77, U, ctrl, S}}, {E::Down, E::Up}},
      {"repeats give one Down",
       "F8",
       {{false, 0x77, D, 0, S}, {false, 0x77, D, 0, S}, {false, 0x77, D, 0, S}, {false, 0x77, U, 0, S},
        {false, 0x77, U, 0, P}},
       {E::Down, E::Up}},
      {"release without press passes", "F8", {{false, 0x77, U, 0, P}}, {}},
      {"modifiers are not looked at on release",
       "Ctrl+F8",
       {{false, 0x77, D, ctrl, S}, {false, 0x77, U, 0, S}},
       {E::Down, E::Up}},
      {"A+B is B alone", "A+B", {{false, 0x41, D, 0, P}, {false, 0x42, D, 0, S}, {false, 0x42, U, 0, S}},
       {E::Down, E::Up}},
      {"sideless Shift: either side", "Shift",
       {{false, 0xA1, D, 0, S}, {false, 0xA1, U, shift, S}, {false, 0xA0, D, 0, S}, {false, 0xA0, U, shift, S}},
       {E::Down, E::Up, E::Down, E::Up}},
      {"Win+Space", "Win+Space", {{false, 0x20, D, alt, P}, {false, 0x20, D, win, S}, {false, 0x20, U, win, S}},
       {E::Down, E::Up}},
      {"keyboard trigger ignores the mouse", "RAlt", {{true, kMouseLeft, D, 0, P}, {true, kMouseLeft, U, 0, P}}, {}},
      {"MouseX2: X1 passes, X2 swallowed",
       "MouseX2",
       {{true, kMouseX1, D, 0, P}, {true, kMouseX1, U, 0, P}, {true, kMouseX2, D, 0, S}, {true, kMouseX2, U, 0, S}},
       {E::Down, E::Up}},
      {"mouse trigger: keyboard passes", "MouseX2", {{false, 0xA5, D, 0, P}, {false, 0, D, 0, P}}, {}},
      {"MouseLeft swallows every left down and up",
       "MouseLeft",
       {{true, kMouseLeft, D, 0, S}, {true, kMouseLeft, U, 0, S}, {true, kMouseLeft, D, ctrl, S},
        {true, kMouseLeft, U, 0, S}, {true, kMouseRight, D, 0, P}},
       {E::Down, E::Up, E::Down, E::Up}},
      {"Alt+MouseMiddle without Alt passes, its release too",
       "Alt+MouseMiddle",
       {{true, kMouseMiddle, D, 0, P}, {true, kMouseMiddle, U, 0, P}, {true, kMouseMiddle, D, alt, S},
        {true, kMouseMiddle, U, 0, S}},
       {E::Down, E::Up}},
      {"not a button edge passes", "MouseLeft", {{true, 0, D, 0, P}}, {}},
      {"MouseRight", "MouseRight", {{true, kMouseRight, D, 0, S}, {true, kMouseRight, U, 0, S}}, {E::Down, E::Up}},
      {"MouseX1 held down twice", "MouseX1",
       {{true, kMouseX1, D, 0, S}, {true, kMouseX1, D, 0, S}, {true, kMouseX1, U, 0, S}},
       {E::Down, E::Up}},
  };
  for (const auto& sc : scripts) {
    // The scripts share one state. Parsing the next decl replaces the trigger and forgets any
    // press, so the order of the scripts does not matter.
    parse_ptt_key(*ptt, sc.decl);
    size_t n = 0;
    for (const auto& st : sc.steps) {
      Verdict got = st.is_mouse ? mouse(static_cast<uint8_t>(st.code), st.edge, st.mods) : key(st.code, st.edge, st.mods);
      EXPECT_EQ(got, st.want) << sc.name << ", step " << n;
      ++n;
    }
    // take() also empties the channel, which keeps these events out of the next script's
    // comparison.
    EXPECT_EQ(take(), sc.events) << sc.name;
  }
}

TEST_F(HookTest, OffTriggersPassEverything) {
  for (const char* decl : {"ctrl+a", " RAlt", "Ctrl+", ""}) {
    parse_ptt_key(*ptt, decl);
    // Code 0 equals the vk of a trigger that is off. With "Ctrl+" the Ctrl bit stays set too, so
    // code 0 with Ctrl held would fire if the hook compared values without asking whether the
    // trigger is on.
    for (uint32_t v : {0x41u, 0xA5u, 0x11u, 0u}) {
      EXPECT_EQ(key(v, D, kModCtrl), P) << decl;
      EXPECT_EQ(key(v, U), P) << decl;
    }
    // Kind 0 is an event that is no button edge, and it equals the mouse value of a trigger that
    // is off; it must not count as a match.
    for (uint8_t k = 0; k <= 5; ++k) {
      EXPECT_EQ(mouse(k, D), P) << decl;
      EXPECT_EQ(mouse(k, U), P) << decl;
    }
  }
  EXPECT_TRUE(take().empty());
}

// Pausing sets vk and mouse to 0, so the release no longer matches and passes. The channel then
// holds a Down without its Up: whoever pauses during a press cannot count on an Up to end it.
TEST_F(HookTest, PauseWhileHeldSendsNoUpAndReleasePasses) {
  parse_ptt_key(*ptt, "RAlt");
  EXPECT_EQ(key(0xA5, D), S);
  pause_ptt_hook(*ptt);
  EXPECT_EQ(ptt->PTT_VK.load(), 0u);
  EXPECT_EQ(ptt->PTT_MOUSE.load(), 0);
  EXPECT_EQ(key(0xA5, U), P);
  EXPECT_EQ(key(0xA5, D), P);
  EXPECT_EQ(take(), std::vector<PttEvent>{PttEvent::Down});
  EXPECT_EQ(test::LogCapture::get().find("INFO quill_talk::hook: PTT hook paused").size(), 1u);
}

TEST_F(HookTest, PauseKeepsModifiers) {
  parse_ptt_key(*ptt, "Ctrl+Alt+MouseX1");
  pause_ptt_hook(*ptt);
  // Mouse and vk alone turn the trigger off, so the modifier bits may stay. The event below has
  // just these modifiers and still passes.
  EXPECT_EQ(ptt->PTT_MODS.load(), kModCtrl | kModAlt);
  EXPECT_EQ(mouse(kMouseX1, D, kModCtrl | kModAlt), P);
  EXPECT_TRUE(take().empty());
}

TEST_F(HookTest, ReparseWhileHeldForgetsThePress) {
  parse_ptt_key(*ptt, "RAlt");
  EXPECT_EQ(key(0xA5, D), S);
  // Parsing the same decl again is a reset too: the press is forgotten, so the release that
  // follows counts as one without a press.
  parse_ptt_key(*ptt, "RAlt");
  EXPECT_EQ(key(0xA5, U), P);
  EXPECT_EQ(take(), std::vector<PttEvent>{PttEvent::Down});
  // The next press starts afresh.
  EXPECT_EQ(key(0xA5, D), S);
  EXPECT_EQ(key(0xA5, U), S);
  EXPECT_EQ(take(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

// With Enter as the trigger, an Enter typed by the program must neither start a press nor end one
// that the user is holding.
TEST_F(HookTest, OwnSyntheticKeysNeverTrigger) {
  parse_ptt_key(*ptt, "Enter");
  EXPECT_EQ(key(0x0D, D, 0, true), P);
  EXPECT_EQ(key(0x0D, U, 0, true), P);
  EXPECT_FALSE(ptt->PTT_PRESSED.load());
  EXPECT_EQ(mouse_hook_proc(*ptt, {kMouseLeft, D, 0, true}), P);
  EXPECT_EQ(key(0x0D, D), S);
  EXPECT_EQ(key(0x0D, U, 0, true), P);  // only a real release ends the press
  EXPECT_EQ(key(0x0D, U), S);
  EXPECT_EQ(take(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

// Of the four events two change nothing: the second down is a repeat and the second up finds no
// press. Hence one line of each kind.
TEST_F(HookTest, DownAndUpLogAtDebug) {
  parse_ptt_key(*ptt, "F8");
  key(0x77, D);
  key(0x77, D);
  key(0x77, U);
  key(0x77, U);
  auto lines = test::LogCapture::get().find("");
  int downs = 0, ups = 0;
  for (const auto& l : lines) {
    if (l.find("DEBUG quill_talk::hook: PTT down -> start") != std::string::npos) ++downs;
    if (l.find("DEBUG quill_talk::hook: PTT up -> end") != std::string::npos) ++ups;
  }
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  // The press has ended already, so there is nothing left to end and the direct call returns
  // false.
  EXPECT_FALSE(ptt_up(*ptt));
}

// What the back end grabs and hears comes through the handler over the state.
TEST_F(HookTest, HandlerTellsTheBackEndWhatToGrab) {
  // Made once and asked again after each parse below: trigger() follows the state as it is now,
  // not as it was when the handler was made.
  auto handler = ptt_hook_handler(ptt);
  struct Row {
    const char* decl;
    uint32_t vk;
    // The actual keys to grab, in the order compared. A sideless name yields both sides, so Alt
    // gives LMenu and RMenu while vk stays Menu; a mouse trigger, or one that is off, yields none.
    std::vector<uint32_t> keys;
    uint8_t mouse;
  } rows[] = {
      {"RAlt", vk::RMenu, {vk::RMenu}, 0},           {"Alt", vk::Menu, {vk::LMenu, vk::RMenu}, 0},
      {"Win", vk::LWin, {vk::LWin, vk::RWin}, 0},    {"LWin", vk::LWin, {vk::LWin}, 0},
      {"Ctrl+Shift+F8", 0x77, {0x77}, 0},            {"Alt+MouseX2", 0, {}, kMouseX2},
      {"bogus", 0, {}, 0},
  };
  for (const auto& r : rows) {
    parse_ptt_key(*ptt, r.decl);
    auto g = handler->trigger();
    EXPECT_EQ(g.vk, r.vk) << r.decl;
    EXPECT_EQ(g.keys, r.keys) << r.decl;
    EXPECT_EQ(g.mouse, r.mouse) << r.decl;
  }
  parse_ptt_key(*ptt, "F8");
  pause_ptt_hook(*ptt);
  EXPECT_TRUE(handler->trigger().keys.empty());
  parse_ptt_key(*ptt, "F8");
  // Events given to the handler act on the same state as the direct calls do, so they come out on
  // the fixture's channel.
  EXPECT_EQ(handler->on_key({0x77, D, 0, false}), S);
  EXPECT_EQ(handler->on_key({0x77, U, 0, false}), S);
  EXPECT_EQ(handler->on_mouse({kMouseLeft, D, 0, false}), P);
  EXPECT_EQ(take(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

// Two trigger records never see each other's changes or presses.
TEST_F(HookTest, TwoStatesAreIndependent) {
  PttState other;
  parse_ptt_key(other, "F8");
  EXPECT_EQ(ptt->PTT_VK.load(), vk::RMenu);  // the fresh record's default trigger
  EXPECT_EQ(key(0x77, D), P);
  // The key that has just passed for the fixture's state is swallowed here: the trigger and the
  // press belong to the record given, and a missing sender does not change the verdict.
  EXPECT_EQ(keyboard_hook_proc(other, {0x77, D, 0, false}), S);
  EXPECT_TRUE(other.PTT_PRESSED.load());
  EXPECT_FALSE(ptt->PTT_PRESSED.load());
  EXPECT_TRUE(take().empty());  // `other` has no sender: its press is sent nowhere
}

// get() is null until a value is set, and a second set is refused and leaves the first value in
// place. Installing the hook twice is detected through this refusal.
TEST(PttSender, SetOnce) {
  SetOnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 1);
}

TEST(OwnTyping, WindowCoversTypingAndGrace) {
  OwnTyping own;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(own.active(t0));
  {
    OwnTypingScope scope(own);
    // An open scope has no time limit of its own: even an hour after t0 the typing counts as going
    // on.
    EXPECT_TRUE(own.active(t0 + 1h));
  }
  // Read after the scope has closed, so it lies at or just after the real end. With a grace of
  // 1000 ms, 500 ms later is still inside, with 500 ms to spare for that gap, and 1500 ms later is
  // outside.
  auto end = std::chrono::steady_clock::now();
  EXPECT_TRUE(own.active(end + 500ms, 1000ms));
  EXPECT_FALSE(own.active(end + 1500ms, 1000ms));
}

// The hook's handler reports the typing of its own trigger record only.
TEST(OwnTyping, HandlerReadsItsTriggerRecord) {
  auto ptt = std::make_shared<PttState>();
  auto handler = ptt_hook_handler(ptt);
  // A second record shows that typing is tracked by record: a scope on this one must not be seen
  // through the handler of the first.
  PttState other;
  EXPECT_FALSE(handler->own_typing_active());
  {
    OwnTypingScope scope(other.own_typing);
    EXPECT_FALSE(handler->own_typing_active());
  }
  {
    OwnTypingScope scope(ptt->own_typing);
    EXPECT_TRUE(handler->own_typing_active());
  }
}

}  // namespace
}  // namespace quill

namespace quill {
namespace {

TEST(PttSender, SecondInstallIsRefused) {
  auto ptt = std::make_shared<PttState>();
  auto [first, first_rx] = Channel<PttEvent>::make();
  ASSERT_TRUE(ptt->PTT_SENDER.set(first));  // as the setup hook's install did
  auto [tx, rx] = Channel<PttEvent>::make();
  // The cell is filled by hand above, so the refusal can be tested without installing a real hook
  // first.
  auto r = install_ptt_hook(ptt, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "hook already installed");
}

}  // namespace
}  // namespace quill

#include "test_util.h"

namespace quill {
namespace {

// hook_thread is called on the test's own thread, so it has to return after the failed install; if
// it went on to wait for events, the test would hang.
TEST(HookThread, WithoutDisplayLogsTheInstallErrorAndReturns) {
  test::LogCapture::get().clear();
  {
    // DISPLAY is missing just for this block, which must enclose the call because the display is
    // opened inside hook_thread.
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    hook_thread(std::make_shared<PttState>());
  }
  auto lines = test::LogCapture::get().find("ERROR quill_talk::hook: SetWindowsHookExW(KEYBOARD) failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot open the X display"), std::string::npos) << lines[0];
  // The line that reports success must not follow the error.
  EXPECT_TRUE(test::LogCapture::get().find("PTT hooks installed").empty());
}

}  // namespace
}  // namespace quill

/*
 * Runs the text typing code against a scripted injector and compares the key events it produces
 * with exact expected lists. Some tests call build_text_events directly, others go through
 * inject_text with a factory that hands over a fake. The fake writes each batch into a vector
 * owned by the test, so the batches can be read after the injector is gone. Small helpers build
 * the expected press and release pairs in the order they must be sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/log_capture.h"
#include "hook.h"
#include "inject.h"

namespace quill {
namespace {

// Records every batch; scan codes and insertion counts are scripted.
struct FakeInjector : Injector {
  // Not owned: inject_text receives the injector by unique_ptr, so the record has to live in the
  // test to be readable afterwards.
  std::vector<std::vector<KeyInput>>* batches;
  uint32_t scan_return = 0x1C;
  uint32_t scan_tab = 0x0F;
  bool fail_scan = false;
  std::optional<size_t> inserted;  // nullopt: all
  bool fail_send = false;

  explicit FakeInjector(std::vector<std::vector<KeyInput>>* b) : batches(b) {}
  Result<uint32_t> scan_code(uint16_t vk) override {
    if (fail_scan) return fail("no layout");
    // Each key other than Tab gets the Return code, so a case that changes scan_return alters
    // Return alone.
    return vk == kVkTab ? scan_tab : scan_return;
  }
  Result<size_t> send(std::span<const KeyInput> events) override {
    // A failed send is not recorded, while a partial one below is. The batch counts in the Errors
    // test depend on this difference.
    if (fail_send) return fail("connection lost");
    batches->emplace_back(events.begin(), events.end());
    // The scripted count is capped at the batch size: "abc" makes 6 events, so inserted = 3
    // reports 3 of 6.
    return inserted ? std::min(*inserted, events.size()) : events.size();
  }
};

// For Unicode events the UTF-16 code unit travels in the scan field and vk stays 0.
KeyInput U(uint16_t unit, bool up) { return {KeyInput::Kind::Unicode, 0, unit, up}; }
KeyInput V(uint16_t vk, uint16_t scan, bool up) { return {KeyInput::Kind::VirtualKey, vk, scan, up}; }
std::vector<KeyInput> pair(uint16_t unit) { return {U(unit, false), U(unit, true)}; }
std::vector<KeyInput> cat(std::initializer_list<std::vector<KeyInput>> parts) {
  std::vector<KeyInput> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const std::vector<KeyInput> kReturn = {V(0x0D, 0x1C, false), V(0x0D, 0x1C, true)};
const std::vector<KeyInput> kTab = {V(0x09, 0x0F, false), V(0x09, 0x0F, true)};

struct Run {
  std::vector<std::vector<KeyInput>> batches;
  Status result;
};

// The tweak is applied inside the factory, before inject_text gets the injector, so scripted
// failures hold from the first lookup on.
Run run(std::string_view text, bool auto_enter, std::function<void(FakeInjector&)> tweak = {}) {
  Run r;
  OwnTyping own;
  r.result = inject_text(text, auto_enter, own, [&]() -> Result<std::unique_ptr<Injector>> {
    auto f = std::make_unique<FakeInjector>(&r.batches);
    if (tweak) tweak(*f);
    return std::unique_ptr<Injector>(std::move(f));
  });
  return r;
}

TEST(InjectEvents, Table) {
  // The surrogate rows follow UTF-16: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give
  // 0xD83D and lower ten bits 0xDE00.
  struct Case {
    const char* name;
    std::string text;
    std::vector<KeyInput> want;
  } cases[] = {
      {"ascii", "ab", cat({pair('a'), pair('b')})},
      {"line feed: Return click then the character", "a\nb", cat({pair('a'), kReturn, pair('\n'), pair('b')})},
      {"tab: Tab click then the character", "\t", cat({kTab, pair('\t')})},
      {"CR LF", "x\r\ny", cat({pair('x'), pair('\r'), kReturn, pair('\n'), pair('y')})},
      {"CJK", "你好", cat({pair(0x4F60), pair(0x597D)})},
      {"above U+FFFF: surrogate pair, high first", "\xF0\x9F\x98\x80", cat({pair(0xD83D), pair(0xDE00)})},
      {"rare CJK above U+FFFF", "\xF0\xA0\x80\x80", cat({pair(0xD840), pair(0xDC00)})},
      {"invalid UTF-8 becomes U+FFFD", "\xFF", pair(0xFFFD)},
      {"empty", "", {}},
  };
  std::vector<std::vector<KeyInput>> sink;
  FakeInjector inj(&sink);
  for (const auto& c : cases) {
    auto got = build_text_events(c.text, inj);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(InjectEvents, RecordFields) {
  std::vector<std::vector<KeyInput>> sink;
  FakeInjector inj(&sink);
  auto ev = build_text_events("a\n", inj);
  ASSERT_TRUE(ev);
  // Two events for 'a', two for the Return click and two for the line feed character.
  ASSERT_EQ(ev->size(), 6u);
  // Bit 0x4 marks a Unicode event and bit 0x2 a release, so releasing a character gives 0x6 and
  // pressing Return gives 0.
  EXPECT_EQ((*ev)[0].flags(), 0x0004u);
  EXPECT_EQ((*ev)[1].flags(), 0x0006u);
  EXPECT_EQ((*ev)[2].flags(), 0u);
  EXPECT_EQ((*ev)[3].flags(), 0x0002u);
  EXPECT_EQ((*ev)[2].vk, 0x0D);
  EXPECT_EQ((*ev)[0].vk, 0);
  for (const auto& e : *ev) EXPECT_EQ(e.extra_info(), 100u);
}

TEST(InjectText, BatchesAndAutoEnter) {
  auto r = run("a\nb", true);
  ASSERT_TRUE(r.result);
  // The text goes out as one batch, including the Return click for its line feed; the automatic
  // Return is a batch of its own.
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_EQ(r.batches[0], cat({pair('a'), kReturn, pair('\n'), pair('b')}));
  EXPECT_EQ(r.batches[1], kReturn);

  auto off = run("a", false);
  ASSERT_TRUE(off.result);
  EXPECT_EQ(off.batches.size(), 1u);
}

TEST(InjectText, EmptyTextSendsOnlyReturnAndNoDebugLine) {
  test::LogCapture::get().clear();
  auto r = run("", true);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0], kReturn);
  EXPECT_TRUE(test::LogCapture::get().find("inject:").empty());
  EXPECT_TRUE(run("", false).batches.empty());
}

TEST(InjectText, DebugLineCountsCharacters) {
  test::LogCapture::get().clear();
  // Four characters, though they take 11 bytes in UTF-8 and 5 units in UTF-16.
  ASSERT_TRUE(run("你好a\xF0\x9F\x98\x80", false).result);
  EXPECT_EQ(test::LogCapture::get().find("DEBUG quill_talk::inject: inject: 4 chars").size(), 1u);
}

TEST(InjectText, Errors) {
  struct Case {
    const char* name;
    std::string text;
    bool auto_enter;
    std::function<void(FakeInjector&)> tweak;
    std::string outer;
    std::string chain_has;
    // Batches recorded before the error: a Return that fails after "a" still leaves the text's
    // batch, so 1.
    size_t batches;
  } cases[] = {
      {"null byte sends nothing, not even Return", std::string("ab\0c", 4), true, {}, "type text",
       "type text: the text contained a null byte", 0},
      {"partial insertion: no Return", "abc", true, [](FakeInjector& f) { f.inserted = 3; }, "type text",
       "only 3 of 6 key events were inserted", 1},
      {"scan code above 0xFFFF", "a\nb", false, [](FakeInjector& f) { f.scan_return = 0x10000; }, "type text",
       "scan code 0x10000", 0},
      {"scan lookup fails", "\t", false, [](FakeInjector& f) { f.fail_scan = true; }, "type text", "no layout", 0},
      {"send fails", "a", false, [](FakeInjector& f) { f.fail_send = true; }, "type text", "connection lost", 0},
      {"Return fails", "a", true, [](FakeInjector& f) { f.scan_return = 0x10000; }, "press Return",
       "press Return: scan code", 1},
      {"Return partial", "", true, [](FakeInjector& f) { f.inserted = 1; }, "press Return",
       "only 1 of 2 key events", 1},
  };
  for (const auto& c : cases) {
    auto r = run(c.text, c.auto_enter, c.tweak);
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(fmt::format("{}", r.result.error()), c.outer) << c.name;
    EXPECT_NE(r.result.error().chain().find(c.chain_has), std::string::npos) << c.name << ": " << r.result.error().chain();
    EXPECT_EQ(r.batches.size(), c.batches) << c.name;
  }
}

TEST(InjectText, ScanZeroIsUsedUnchanged) {
  auto r = run("\n", false, [](FakeInjector& f) { f.scan_return = 0; });
  ASSERT_TRUE(r.result);
  // Zero is a valid result of the lookup here, not an error: the Return press carries it as it is.
  EXPECT_EQ(r.batches[0][0], V(0x0D, 0, false));
}

TEST(InjectText, SimulatorCreationFailure) {
  OwnTyping own;
  auto r = inject_text("a", true, own, []() -> Result<std::unique_ptr<Injector>> { return fail("no display"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "create input simulator: no display");
}

TEST(InjectText, MarksOwnTypingWhileSending) {
  bool seen = false;
  std::vector<std::vector<KeyInput>> sink;
  OwnTyping own, other;
  // Starts as the opposite of the expected value, like seen, so the test fails if the probe never
  // runs.
  bool other_seen = true;
  auto r = inject_text("a", false, own, [&]() -> Result<std::unique_ptr<Injector>> {
    struct Probe : FakeInjector {
      std::function<void()> probe;
      Probe(std::vector<std::vector<KeyInput>>* b, std::function<void()> p) : FakeInjector(b), probe(std::move(p)) {}
      // Looks at both marks from inside the call, the only moment at which the typing is under
      // way.
      Result<size_t> send(std::span<const KeyInput> ev) override {
        probe();
        return ev.size();
      }
    };
    return std::unique_ptr<Injector>(std::make_unique<Probe>(&sink, [&] {
      seen = own.active();
      other_seen = other.active();
    }));
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(seen);
  // The mark is the typist's own: another record is untouched.
  EXPECT_FALSE(other_seen);
}

}  // namespace
}  // namespace quill

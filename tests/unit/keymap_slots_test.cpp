#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/linux/keymap_slots.h"

namespace quill::platform {
namespace {

// Plays a whole text through the planner and checks its promises: within a
// segment a slot keeps one meaning, every item is typed with the slot that
// holds its keysym, and a remapped slot was not used by the segment before.
struct Played {
  size_t segments = 0;
  size_t remaps = 0;
};

Played play(KeymapSlots& slots, const std::vector<uint32_t>& syms) {
  Played p;
  std::vector<uint32_t> mapping(slots.size(), 0);
  for (size_t k = 0; k < slots.size(); ++k) mapping[k] = slots.sym(k);
  std::set<size_t> previous_used;
  size_t i = 0;
  while (i < syms.size()) {
    auto seg = slots.next(syms, i);
    EXPECT_GT(seg.end, i);
    if (seg.end <= i) break;
    std::set<size_t> used;
    for (const auto& [slot, sym] : seg.remaps) {
      // (a single slot has no other choice)
      if (slots.size() > 1) {
        EXPECT_EQ(previous_used.count(slot), 0u) << "slot " << slot << " was used just before";
      }
      mapping[slot] = sym;
      ++p.remaps;
    }
    std::set<uint32_t> distinct;
    for (size_t k = i; k < seg.end; ++k) {
      int slot = seg.slot_of[k - i];
      if (syms[k] == 0) {
        EXPECT_EQ(slot, -1);
        continue;
      }
      EXPECT_GE(slot, 0);
      if (slot < 0) continue;
      EXPECT_EQ(mapping[static_cast<size_t>(slot)], syms[k]);
      used.insert(static_cast<size_t>(slot));
      distinct.insert(syms[k]);
    }
    // Only the segment that ends the text may use more than half the slots.
    EXPECT_LE(distinct.size(), seg.end < syms.size() ? slots.segment_limit() : slots.size());
    previous_used = used;
    i = seg.end;
    ++p.segments;
  }
  return p;
}

TEST(KeymapSlots, RepeatedCharactersNeedNoRemap) {
  KeymapSlots slots(8);
  auto p = play(slots, {1, 2, 1, 2, 1, 0, 2, 1});
  EXPECT_EQ(p.segments, 1u);
  EXPECT_EQ(p.remaps, 2u);
  // Already mapped from the first text: nothing to remap.
  EXPECT_EQ(play(slots, {2, 1, 1}).remaps, 0u);
}

TEST(KeymapSlots, ManyDistinctCharactersRotate) {
  for (size_t n : {1u, 2u, 3u, 8u, 19u}) {
    KeymapSlots slots(n);
    std::vector<uint32_t> syms;
    for (uint32_t k = 0; k < 200; ++k) syms.push_back(0x1004E00 + (k * 7) % 61);
    syms.insert(syms.begin() + 50, 0);
    auto p = play(slots, syms);
    EXPECT_GE(p.segments, 61 / slots.segment_limit()) << n;
  }
}

// Two slots per keycode: a remap rewrites the whole key, so no slot of a
// key the previous segment used is remapped.
TEST(KeymapSlots, KeysSharedBySlotsAreRemappedOnlyWhenIdle) {
  KeymapSlots slots(8, 2);
  std::vector<uint32_t> syms;
  for (uint32_t k = 0; k < 300; ++k) syms.push_back(0x1004E00 + (k * 11) % 37);
  std::set<size_t> previous_keys;
  size_t i = 0, segments = 0;
  while (i < syms.size()) {
    auto seg = slots.next(syms, i);
    ASSERT_GT(seg.end, i);
    for (const auto& [slot, sym] : seg.remaps) EXPECT_EQ(previous_keys.count(slot / 2), 0u) << "key " << slot / 2;
    previous_keys.clear();
    for (int slot : seg.slot_of)
      if (slot >= 0) previous_keys.insert(static_cast<size_t>(slot) / 2);
    i = seg.end;
    ++segments;
  }
  EXPECT_GT(segments, 37u / slots.segment_limit());
}

// A text whose distinct characters all fit goes out in one segment, with
// every slot in use, however many keys that takes; the next text that needs
// other characters rotates again.
TEST(KeymapSlots, WholeTextFittingAllSlotsIsOneSegment) {
  KeymapSlots slots(76, 4);
  std::vector<uint32_t> syms;
  for (uint32_t k = 0; k < 500; ++k) syms.push_back(k % 9 == 0 ? 0 : 0x1004E00 + (k * 13) % 76);
  auto first = slots.next(syms, 0);
  EXPECT_EQ(first.end, syms.size());
  EXPECT_EQ(first.remaps.size(), 76u);
  std::set<int> used(first.slot_of.begin(), first.slot_of.end());
  used.erase(-1);
  EXPECT_EQ(used.size(), 76u);
  // One character more than the slots hold: planned in segments of at most
  // half the slots until the rest fits.
  std::vector<uint32_t> more;
  for (uint32_t k = 0; k < 400; ++k) more.push_back(0x1005000 + k % 77);
  auto p = play(slots, more);
  EXPECT_GE(p.segments, 2u);
}

// Characters go on the keys' first level while there are keys for them, so
// that they are typed without modifiers; the further levels only hold what
// does not fit.
TEST(KeymapSlots, FirstLevelsFillBeforeTheNextOnes) {
  struct Case {
    size_t keys, levels, distinct;
    std::vector<size_t> per_level;  // slots used on each level
  };
  for (const Case& c : {Case{10, 4, 8, {8, 0, 0, 0}}, Case{10, 4, 25, {10, 10, 5, 0}}, Case{10, 2, 13, {10, 3}},
                        Case{76, 4, 44, {44, 0, 0, 0}}}) {
    KeymapSlots slots(c.keys * c.levels, c.levels);
    std::vector<uint32_t> syms;
    for (uint32_t k = 0; k < 3 * c.distinct; ++k) syms.push_back(0x1004E00 + (k * 7) % static_cast<uint32_t>(c.distinct));
    auto seg = slots.next(syms, 0);
    ASSERT_EQ(seg.end, syms.size());
    std::vector<std::set<int>> on_level(c.levels);
    for (int slot : seg.slot_of) on_level[static_cast<size_t>(slot) % c.levels].insert(slot);
    std::vector<size_t> got;
    for (const auto& l : on_level) got.push_back(l.size());
    EXPECT_EQ(got, c.per_level) << c.keys << " keys, " << c.distinct << " characters";
  }
}

TEST(KeymapSlots, OnlyNonSlotItems) {
  KeymapSlots slots(4);
  auto seg = slots.next(std::vector<uint32_t>{0, 0, 0}, 0);
  EXPECT_EQ(seg.end, 3u);
  EXPECT_TRUE(seg.remaps.empty());
}

}  // namespace
}  // namespace quill::platform

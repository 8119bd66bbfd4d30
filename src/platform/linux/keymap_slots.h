// Typing arbitrary characters through a few spare keycodes ("slots") that are
// remapped on the fly. The plan splits the text into segments: within one
// segment no slot changes meaning, and a slot remapped for a segment was not
// used by the segment before it, so a target that still translates the keys
// of the previous segment after the remap reads them right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quill::platform {

//
// Slots come in groups of `per_key` that share one keycode (its levels): a
// group counts as used by a segment when any of its slots is, since a remap
// rewrites the whole key.
class KeymapSlots {
 public:
  explicit KeymapSlots(size_t slots, size_t per_key = 1);

  struct Segment {
    size_t end = 0;                                   // items [start, end)
    std::vector<std::pair<size_t, uint32_t>> remaps;  // slot -> new keysym, before the segment
    std::vector<int> slot_of;                         // per item of the segment, -1 for non-slot items
  };
  // Plans the segment starting at `start`. `syms` holds one keysym per item,
  // 0 for items that need no slot. The rest of the text goes in one segment
  // when the slots can hold its keysyms without remapping a key the segment
  // before used; a segment that leaves part of the text for later uses at
  // most half the keys.
  Segment next(std::span<const uint32_t> syms, size_t start);

  uint32_t sym(size_t slot) const { return sym_[slot]; }
  size_t size() const { return sym_.size(); }
  // Distinct slot keysyms a segment that does not end the text may use.
  size_t segment_limit() const { return limit_; }

 private:
  // `may_take_previous`: a key the segment before used may be remapped when
  // no other is left.
  Segment plan(std::span<const uint32_t> syms, size_t start, size_t key_limit, size_t sym_limit,
               bool may_take_previous);

  std::vector<uint32_t> sym_;
  std::vector<uint64_t> last_segment_;  // per key; 0 = never used
  std::vector<uint64_t> before_;        // per key: its use before the current segment
  size_t per_key_;
  uint64_t segment_ = 0;
  size_t limit_;
  size_t key_limit_;  // keys one segment may use
};

}  // namespace quill::platform

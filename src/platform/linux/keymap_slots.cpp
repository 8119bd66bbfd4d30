#include "platform/linux/keymap_slots.h"

#include <algorithm>
#include <unordered_map>

namespace quill::platform {

KeymapSlots::KeymapSlots(size_t slots, size_t per_key)
    : sym_(slots, 0),
      last_segment_((slots + per_key - 1) / std::max<size_t>(1, per_key), 0),
      before_(last_segment_.size(), 0),
      per_key_(std::max<size_t>(1, per_key)),
      limit_(std::max<size_t>(1, slots / 2)),
      key_limit_(std::max<size_t>(1, last_segment_.size() / 2)) {}

KeymapSlots::Segment KeymapSlots::next(std::span<const uint32_t> syms, size_t start) {
  // The rest of the text in one segment when the keys hold its characters
  // together (no key of the segment before changes meaning): one remap and
  // one wait for the whole text. Otherwise half the keys per segment, so
  // that the next segment finds keys that this one leaves alone.
  KeymapSlots whole = *this;
  Segment seg = whole.plan(syms, start, last_segment_.size(), sym_.size(), false);
  if (seg.end == syms.size()) {
    *this = std::move(whole);
    return seg;
  }
  return plan(syms, start, key_limit_, limit_, true);
}

KeymapSlots::Segment KeymapSlots::plan(std::span<const uint32_t> syms, size_t start, size_t key_limit,
                                       size_t sym_limit, bool may_take_previous) {
  Segment seg;
  ++segment_;
  std::unordered_map<uint32_t, size_t> in_use;  // keysym -> slot, for this segment
  std::vector<bool> slot_used(sym_.size(), false);
  size_t keys_used = 0;
  // Marks the key of `slot` as used by this segment; false when that would
  // make the segment use more keys than it may.
  auto use_key = [&](size_t slot) {
    size_t g = slot / per_key_;
    if (last_segment_[g] == segment_) return true;
    if (keys_used >= key_limit) return false;
    ++keys_used;
    before_[g] = last_segment_[g];
    last_segment_[g] = segment_;
    return true;
  };
  // When the key of `slot` was last used before this segment.
  auto previous_use = [&](size_t slot) {
    size_t g = slot / per_key_;
    return last_segment_[g] == segment_ ? before_[g] : last_segment_[g];
  };
  size_t i = start;
  for (; i < syms.size(); ++i) {
    uint32_t s = syms[i];
    if (s == 0) {
      seg.slot_of.push_back(-1);
      continue;
    }
    auto it = in_use.find(s);
    if (it == in_use.end()) {
      if (in_use.size() >= sym_limit || sym_.empty()) break;
      auto mapped = std::find(sym_.begin(), sym_.end(), s);
      size_t slot;
      bool remap = false;
      if (mapped != sym_.end()) {
        slot = static_cast<size_t>(mapped - sym_.begin());
      } else {
        // A slot that this segment does not type with, on a key that the
        // segment before did not use (its keys may still be read with the
        // old meaning); of those the one whose keysym the rest of the text
        // needs last or never (the text is known in advance), then one on
        // a key the segment may still take, then the lowest level (a key
        // typed without Shift or the third-level key is one event pair
        // instead of up to three: the target has fewer events to read),
        // then a key this segment already uses before a new one, then the
        // least recently used. A key of the previous segment only if
        // nothing else is left.
        std::vector<size_t> next_need(sym_.size(), 0);
        for (size_t k = 0; k < sym_.size(); ++k) {
          if (sym_[k] == 0) {
            next_need[k] = syms.size() + 1;
            continue;
          }
          size_t j = i + 1;
          while (j < syms.size() && syms[j] != sym_[k]) ++j;
          next_need[k] = j;
        }
        size_t best = sym_.size();
        auto better = [&](size_t k) {
          if (best == sym_.size()) return true;
          if (next_need[k] != next_need[best]) return next_need[k] > next_need[best];
          bool k_here = last_segment_[k / per_key_] == segment_, b_here = last_segment_[best / per_key_] == segment_;
          bool k_open = k_here || keys_used < key_limit, b_open = b_here || keys_used < key_limit;
          if (k_open != b_open) return k_open;
          if (k % per_key_ != best % per_key_) return k % per_key_ < best % per_key_;
          if (k_here != b_here) return k_here;
          return previous_use(k) < previous_use(best);
        };
        for (int pass = 0; pass < (may_take_previous ? 2 : 1) && best == sym_.size(); ++pass) {
          for (size_t k = 0; k < sym_.size(); ++k) {
            if (slot_used[k]) continue;
            if (pass == 0 && previous_use(k) != 0 && previous_use(k) + 1 == segment_) continue;
            if (better(k)) best = k;
          }
        }
        if (best == sym_.size()) break;
        slot = best;
        remap = true;
      }
      if (!use_key(slot)) break;
      if (remap) {
        sym_[slot] = s;
        seg.remaps.emplace_back(slot, s);
      }
      slot_used[slot] = true;
      it = in_use.emplace(s, slot).first;
    }
    seg.slot_of.push_back(static_cast<int>(it->second));
  }
  seg.end = i;
  return seg;
}

}  // namespace quill::platform

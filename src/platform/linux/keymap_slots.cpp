#include "platform/linux/keymap_slots.h"

#include <algorithm>
#include <unordered_map>

namespace quill::platform {

KeymapSlots::KeymapSlots(size_t slots)
    : sym_(slots, 0), last_segment_(slots, 0), limit_(std::max<size_t>(1, slots / 2)) {}

KeymapSlots::Segment KeymapSlots::next(std::span<const uint32_t> syms, size_t start) {
  Segment seg;
  ++segment_;
  std::unordered_map<uint32_t, size_t> in_use;  // keysym -> slot, for this segment
  size_t i = start;
  for (; i < syms.size(); ++i) {
    uint32_t s = syms[i];
    if (s == 0) {
      seg.slot_of.push_back(-1);
      continue;
    }
    auto it = in_use.find(s);
    if (it == in_use.end()) {
      if (in_use.size() >= limit_ || sym_.empty()) break;
      auto mapped = std::find(sym_.begin(), sym_.end(), s);
      size_t slot;
      if (mapped != sym_.end()) {
        slot = static_cast<size_t>(mapped - sym_.begin());
      } else {
        // Least recently used slot that neither this segment nor the one
        // before it uses; a slot of the previous segment only if nothing else is left.
        size_t best = sym_.size();
        for (int pass = 0; pass < 2 && best == sym_.size(); ++pass) {
          for (size_t k = 0; k < sym_.size(); ++k) {
            if (last_segment_[k] == segment_) continue;
            if (pass == 0 && last_segment_[k] + 1 == segment_) continue;
            if (best == sym_.size() || last_segment_[k] < last_segment_[best]) best = k;
          }
        }
        if (best == sym_.size()) break;
        slot = best;
        sym_[slot] = s;
        seg.remaps.emplace_back(slot, s);
      }
      last_segment_[slot] = segment_;
      it = in_use.emplace(s, slot).first;
    }
    seg.slot_of.push_back(static_cast<int>(it->second));
  }
  seg.end = i;
  return seg;
}

}  // namespace quill::platform

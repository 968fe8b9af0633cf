#include "ipset/seq_table.h"

namespace netroster {

SeqTable::SeqTable(uint32_t max_entries) {
  size_t cap = 16;
  int bits = 4;
  while (cap < 2 * static_cast<size_t>(max_entries)) {
    cap *= 2;
    bits++;
  }
  slots_.resize(cap);
  mask_ = cap - 1;
  shift_ = 32 - bits;
}

size_t SeqTable::Home(uint32_t seq) const {
  // Fibonacci hashing spreads blocks of consecutive numbers.
  return static_cast<size_t>((seq * 2654435769u) >> shift_) & mask_;
}

size_t SeqTable::Find(uint32_t seq) const {
  for (size_t i = Home(seq);; i = (i + 1) & mask_) {
    if (!slots_[i].used) return kNone;
    if (slots_[i].seq == seq) return i;
  }
}

void SeqTable::Put(uint32_t seq, Entry e, Entry* replaced, bool* was_there) {
  size_t i = Home(seq);
  for (; slots_[i].used; i = (i + 1) & mask_) {
    if (slots_[i].seq == seq) {
      *replaced = slots_[i].e;
      *was_there = true;
      slots_[i].e = e;
      return;
    }
  }
  slots_[i] = Slot{seq, true, e};
  size_++;
  *was_there = false;
}

void SeqTable::EraseAt(size_t slot) {
  // Backward shift: move up every later entry of the run that may live in
  // the freed slot, so that lookups never stop early.
  size_t hole = slot;
  for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
    const size_t home = Home(slots_[j].seq);
    // The entry at j stays when its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  size_--;
}

void SeqTable::Clear() {
  for (Slot& s : slots_) s = Slot{};
  size_ = 0;
}

}  // namespace netroster

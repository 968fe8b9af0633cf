// The shared socket's table of requests in flight: sequence number -> the
// execution and the place in its list that the reply goes to.
//
// A fixed array with linear probing, at most half full. Registering and
// finishing allocate nothing, so a receiving thread never frees memory that
// an executing thread allocated (which would make them contend for the
// allocator's locks). Not synchronised: the owner guards it.
#ifndef NETROSTER_IPSET_SEQ_TABLE_H_
#define NETROSTER_IPSET_SEQ_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace netroster {

class SeqTable {
 public:
  // Where an outstanding request's reply goes.
  struct Entry {
    uint32_t exec;   // the owner's name for the execution
    uint32_t index;  // the request's place in the execution's list
  };

  static constexpr size_t kNone = SIZE_MAX;

  // Room for max_entries entries; lookups stay short up to that many.
  explicit SeqTable(uint32_t max_entries);

  // The slot holding seq, or kNone.
  size_t Find(uint32_t seq) const;
  // The entry in a slot that Find returned; valid until the next change.
  Entry& At(size_t slot) { return slots_[slot].e; }
  // Adds seq, or replaces its entry and returns the old one in *replaced.
  void Put(uint32_t seq, Entry e, Entry* replaced, bool* was_there);
  // Removes the entry in a slot that Find returned.
  void EraseAt(size_t slot);
  size_t size() const { return size_; }
  // Calls f(entry) for every entry.
  template <typename F>
  void ForEach(F f) {
    for (Slot& s : slots_) {
      if (s.used) f(s.e);
    }
  }
  void Clear();

 private:
  struct Slot {
    uint32_t seq = 0;
    bool used = false;
    Entry e{0, 0};
  };
  size_t Home(uint32_t seq) const;

  std::vector<Slot> slots_;
  size_t mask_;
  int shift_;
  size_t size_ = 0;
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_SEQ_TABLE_H_

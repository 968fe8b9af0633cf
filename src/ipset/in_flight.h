// The shared socket's bound on requests in flight: it starts at its
// ceiling, halves when replies are dropped, and grows back by one each time
// as many requests as it allows have finished. Not synchronised: the owner
// guards it.
#ifndef NETROSTER_IPSET_IN_FLIGHT_H_
#define NETROSTER_IPSET_IN_FLIGHT_H_

#include <cstddef>
#include <cstdint>

namespace netroster {

class InFlightBound {
 public:
  explicit InFlightBound(uint32_t ceiling) : ceiling_(ceiling), limit_(ceiling) {}

  // The current bound.
  uint32_t limit() const { return limit_; }
  // How many more requests may go out while in_flight are outstanding.
  size_t Room(size_t in_flight) const { return in_flight < limit_ ? limit_ - in_flight : 0; }
  // One request finished.
  void Finished();
  // Replies were dropped while in_flight were outstanding: the bound halves
  // from what was in flight (at least to one), so that the requests sent
  // again fit. Nothing in flight changes nothing.
  void Shrink(size_t in_flight);

 private:
  const uint32_t ceiling_;
  uint32_t limit_;
  uint32_t finished_since_shrink_ = 0;
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_IN_FLIGHT_H_

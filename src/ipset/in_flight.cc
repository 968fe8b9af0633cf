#include "ipset/in_flight.h"

#include <algorithm>

namespace netroster {

void InFlightBound::Finished() {
  // Additive increase back towards the ceiling after a drop shrank it.
  if (limit_ < ceiling_ && ++finished_since_shrink_ >= limit_) {
    limit_++;
    finished_since_shrink_ = 0;
  }
}

void InFlightBound::Shrink(size_t in_flight) {
  if (in_flight == 0) return;
  // Multiplicative decrease from what was in flight.
  limit_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::min<size_t>(in_flight, limit_)) / 2);
  finished_since_shrink_ = 0;
}

}  // namespace netroster

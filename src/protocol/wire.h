// The varint and field-skipping helpers behind the messages' codec.
#ifndef NETROSTER_PROTOCOL_WIRE_H_
#define NETROSTER_PROTOCOL_WIRE_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace netroster::api {

// The byte length of the varint of x, 1 to 10.
int sovMessage(uint64_t x);

// Writes the varint of v so that its last byte lands at offset - 1, and
// returns the offset at which it begins. buf must have room before offset.
int64_t encodeVarintMessage(std::span<char> buf, int64_t offset, uint64_t v);

// Reads one varint at *pos and advances past it: ErrIntOverflowMessage once
// ten bytes carrying bit 0x80 were taken, ErrUnexpectedEOF at the input's end.
Error readVarint(std::string_view data, int64_t* pos, uint64_t* out);

// The byte count of the one field at the start of data, key included; a
// group counts up to and including its end-group key. Fixed-width and
// length-delimited counts are not compared with the input's end: that is
// the caller's check. Nested groups are tracked with a counter, so no input
// can exhaust the stack.
std::pair<int64_t, Error> skipMessage(std::string_view data);

}  // namespace netroster::api

#endif  // NETROSTER_PROTOCOL_WIRE_H_

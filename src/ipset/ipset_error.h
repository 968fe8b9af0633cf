// ipset error codes of the kernel and the outcome of a final reply.
#ifndef NETROSTER_IPSET_IPSET_ERROR_H_
#define NETROSTER_IPSET_IPSET_ERROR_H_

#include <cstdint>
#include <string>

#include "common/error.h"

namespace netroster {

// The first ipset error code; smaller codes are system error numbers.
constexpr uint64_t IPSET_ERR_PRIVATE = 4096;
// "exist": the element is not in the set (the answer to a TEST of a non-member).
constexpr uint64_t IPSET_ERR_EXIST = 4103;

// The fixed text of an ipset error code ("exist"); "errno N" for a code
// without one.
std::string IPSetErrorText(uint64_t code);

// An error of the kIPSet domain carrying the code and its text.
Error IPSetError(uint64_t code);

// The outcome of a final reply (NLMSG_ERROR or NLMSG_DONE) from its code:
// 0 is no error; otherwise v = -code in 32 bits is a system error number
// when below 4096 (negative included), else an ipset error.
Error IpsetReplyError(int32_t code);

}  // namespace netroster

#endif  // NETROSTER_IPSET_IPSET_ERROR_H_

/*
 * Turns ipset codes into text through a table indexed from 4096, and a final reply's negative code
 * into a system or ipset error.
 */
#include "ipset/ipset_error.h"

namespace netroster {

namespace {

// Texts of the codes 4096 and up, in order.
constexpr const char* kTexts[] = {
    "private",          "invalid protocol",     "invalid type",         "max sets reached",
    "busy",             "exist_setname2",       "type mismatch",        "exist",
    "invalid cidr",     "invalid netmask",      "invalid family",       "timeout",
    "referenced",       "invalid ipv4 address", "invalid ipv6 address", "invalid counter",
    "invalid comment",  "invalid markmask",     "skbinfo",
};

}  // namespace

std::string IPSetErrorText(uint64_t code) {
  constexpr uint64_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);
  // The subtraction comes only after the lower check, so it cannot wrap. For example, 4103 gives
  // index 7, "exist", while 4115 (index 19) lies past the table and gives "errno 4115".
  if (code >= IPSET_ERR_PRIVATE && code - IPSET_ERR_PRIVATE < kCount) {
    return kTexts[code - IPSET_ERR_PRIVATE];
  }
  return "errno " + std::to_string(static_cast<int64_t>(code));
}

Error IPSetError(uint64_t code) {
  return Error::Coded(Error::Domain::kIPSet, static_cast<int64_t>(code), IPSetErrorText(code));
}

Error IpsetReplyError(int32_t code) {
  if (code == 0) return Error();
  // Negating in unsigned arithmetic cannot overflow. INT32_MIN maps to itself, which is below 4096
  // and so becomes an errno.
  auto v = static_cast<int32_t>(0u - static_cast<uint32_t>(code));
  if (v < static_cast<int32_t>(IPSET_ERR_PRIVATE)) return Error::Errno(v);
  return IPSetError(static_cast<uint64_t>(v));
}

}  // namespace netroster

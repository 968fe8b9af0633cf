#include "service/address.h"

namespace netroster {

namespace {

// Returns -1 for any non-hex character, which ends the digit loop in ParseIPv6.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four dotted decimal numbers of at most 255 each, the whole text.
bool ParseDotted(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
    const size_t start = i;
    unsigned v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // A long run such as "1000" fails here as soon as v reaches 1000.
      if (v > 255) return false;  // leading zeros keep v small; only the value counts
    }
    if (i == start) return false;
    out[part] = static_cast<uint8_t>(v);
  }
  // Text after the fourth number fails, as in "1.2.3.4.5".
  return i == s.size();
}

bool ParseIPv6(std::string_view s, uint8_t* ip) {
  int n = 0;          // bytes filled
  int ellipsis = -1;  // where "::" stands, in bytes
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    i = 2;
  }
  while (i < s.size()) {
    // Sixteen bytes are already filled, yet more text follows.
    if (n == 16) return false;
    const size_t start = i;
    unsigned v = 0;
    for (; i < s.size() && HexValue(s[i]) >= 0; i++) {
      v = v * 16 + static_cast<unsigned>(HexValue(s[i]));
      if (v > 0xFFFF) return false;
    }
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      // A dotted tail fills the last four bytes.
      if ((ellipsis < 0 && n != 12) || n + 4 > 16) return false;
      // The group's characters are reread from start as decimal, since the hex loop stopped at the
      // dot.
      if (!ParseDotted(s.substr(start), ip + n)) return false;
      n += 4;
      break;
    }
    ip[n] = static_cast<uint8_t>(v >> 8);
    ip[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    // A trailing lone ':' is rejected, as is any other separator.
    if (s[i] != ':' || i + 1 == s.size()) return false;
    i++;
    if (s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      i++;
    }
  }
  if (ellipsis < 0) return n == 16;
  if (n == 16) return false;  // "::" stands for at least one zero group
  const int tail = n - ellipsis;
  // For "1::2", ellipsis is 2 and n is 4: bytes 2 and 3 move to 14 and 15, copied from the end so
  // any overlap is harmless, and then bytes 2 to 13 become zero.
  for (int k = tail - 1; k >= 0; k--) ip[16 - tail + k] = ip[ellipsis + k];
  for (int k = ellipsis; k < 16 - tail; k++) ip[k] = 0;
  return true;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  Address a;
  const size_t sep = text.find_first_of(".:");
  if (sep == std::string_view::npos) return std::nullopt;
  if (text[sep] == '.') {
    a.IP[10] = a.IP[11] = 0xFF;
    if (!ParseDotted(text, a.IP.data() + 12)) return std::nullopt;
  } else if (!ParseIPv6(text, a.IP.data())) {
    return std::nullopt;
  }
  bool mapped = a.IP[10] == 0xFF && a.IP[11] == 0xFF;
  for (int k = 0; k < 10; k++) mapped = mapped && a.IP[k] == 0;
  a.Family = mapped ? 2 : 10;
  return a;
}

}  // namespace netroster

// Bytes written the way a packet dump shows them: Hex("0a 05 31").
#ifndef NETROSTER_TESTS_PROTOCOL_HEX_H_
#define NETROSTER_TESTS_PROTOCOL_HEX_H_

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace netroster::api {

inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digit count");
  return out;
}

// The dump form of bytes, for readable failures: "0a 05 31".
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[4];
    std::snprintf(b, sizeof b, " %02x", c);
    out += b;
  }
  return out.empty() ? out : out.substr(1);
}

}  // namespace netroster::api

#endif  // NETROSTER_TESTS_PROTOCOL_HEX_H_

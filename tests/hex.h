// Bytes in tests, written as a packet dump shows them.
#ifndef NETROSTER_TESTS_HEX_H_
#define NETROSTER_TESTS_HEX_H_

#include <cstdlib>
#include <string>
#include <string_view>

namespace netroster {

// "0a 05 | ff" -> the bytes 0a 05 ff. Blanks and '|' separate groups;
// anything else that is not a hex digit pair aborts the test binary.
inline std::string Hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::abort();
  };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '|' || c == '\n') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) std::abort();
    out.push_back(static_cast<char>(digit(c) << 4 | digit(text[i + 1])));
    i += 2;
  }
  return out;
}

// The bytes as "0a 05 ff", so that a failed comparison shows a dump.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Hex(text) normalised to the ToHex form, for readable expectations.
inline std::string Dump(std::string_view text) { return ToHex(Hex(text)); }

}  // namespace netroster

#endif  // NETROSTER_TESTS_HEX_H_

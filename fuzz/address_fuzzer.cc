// ParseAddress against a reference parser written from the address rule
// alone: dotted IPv4 (leading zeros decimal), IPv6 with at most one "::" and
// an optional dotted tail, the mapped form counting as IPv4.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "service/address.h"

namespace {

using Bytes = std::array<uint8_t, 16>;

// Every piece between separators is kept, empty ones too: "a..b" gives "a", "", "b", and a
// trailing separator gives a final empty piece, which Number later refuses.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Hex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One number of at most max in the given base; leading zeros are free.
bool Number(std::string_view s, int base, uint32_t max, uint32_t* out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    // Base 10 takes only decimal digits, so a hex letter in a dotted part fails, while base 16
    // takes either case.
    const int d = base == 10 ? (IsDigit(c) ? c - '0' : -1) : Hex(c);
    if (d < 0) return false;
    v = v * base + d;
    // Checking after each digit keeps v small: with max 255, "256" fails at its last digit, while
    // "000255" passes because leading zeros leave v at 0.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool Dotted(std::string_view s, uint8_t out[4]) {
  const std::vector<std::string_view> parts = Split(s, '.');
  // "1.2.3" and "1.2.3.4." both fail here, the second through its empty fifth part.
  if (parts.size() != 4) return false;
  for (int i = 0; i < 4; i++) {
    uint32_t v;
    if (!Number(parts[i], 10, 255, &v)) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Groups of one side of "::" (or of the whole address) into out; the last
// element may be dotted when dotted_ok (two groups).
bool Groups(std::string_view s, bool dotted_ok, std::vector<uint16_t>* out) {
  // An empty side of "::" adds no groups, so "::" alone yields all zeros.
  if (s.empty()) return true;
  const std::vector<std::string_view> parts = Split(s, ':');
  for (size_t i = 0; i < parts.size(); i++) {
    if (dotted_ok && i + 1 == parts.size() && parts[i].find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!Dotted(parts[i], v4)) return false;
      out->push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      out->push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      continue;
    }
    uint32_t g;
    if (!Number(parts[i], 16, 0xFFFF, &g)) return false;
    out->push_back(static_cast<uint16_t>(g));
  }
  return true;
}

bool Ipv6(std::string_view s, Bytes* ip) {
  std::vector<uint16_t> head, tail;
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::" the address must hold exactly eight groups, a dotted tail counting as two.
    if (!Groups(s, true, &head) || head.size() != 8) return false;
  } else {
    const std::string_view before = s.substr(0, gap);
    const std::string_view after = s.substr(gap + 2);
    // ":::" and a second "::" are refused here; a stray leading colon in before becomes an empty
    // part that Number refuses.
    if (after.find("::") != std::string_view::npos || (!after.empty() && after[0] == ':')) return false;
    if (!Groups(before, false, &head) || !Groups(after, true, &tail)) return false;
    // "1:2:3:4:5:6:7::8" gives eight groups and is refused.
    if (head.size() + tail.size() > 7) return false;  // "::" stands for at least one group
  }
  std::array<uint16_t, 8> g{};
  for (size_t i = 0; i < head.size(); i++) g[i] = head[i];
  // The tail is right-aligned: "1::2" puts 1 in g[0] and 2 in g[7], zeros between.
  for (size_t i = 0; i < tail.size(); i++) g[8 - tail.size() + i] = tail[i];
  for (int i = 0; i < 8; i++) {
    (*ip)[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    (*ip)[2 * i + 1] = static_cast<uint8_t>(g[i]);
  }
  return true;
}

std::optional<netroster::Address> Reference(std::string_view s) {
  const size_t first = s.find_first_of(".:");
  if (first == std::string_view::npos) return std::nullopt;
  netroster::Address a;
  if (s[first] == '.') {
    uint8_t v4[4];
    if (!Dotted(s, v4)) return std::nullopt;
    a.IP[10] = a.IP[11] = 0xFF;
    for (int i = 0; i < 4; i++) a.IP[12 + i] = v4[i];
  } else if (!Ipv6(s, &a.IP)) {
    return std::nullopt;
  }
  // The mapped form gets family 2 however it was written, dotted or as IPv6; every other address
  // gets 10.
  bool mapped = a.IP[10] == 0xFF && a.IP[11] == 0xFF;
  for (int i = 0; i < 10; i++) mapped = mapped && a.IP[i] == 0;
  a.Family = mapped ? 2 : 10;
  return a;
}

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "address mismatch: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<netroster::Address> got = netroster::ParseAddress(in);
  const std::optional<netroster::Address> want = Reference(in);
  // Presence is compared first, so the bytes and family are compared only when both parsers
  // accept; any mismatch aborts, which makes the fuzzer keep the input.
  if (got.has_value() != want.has_value()) Mismatch(got ? "parsed, reference refuses" : "refused, reference parses");
  if (got && got->IP != want->IP) Mismatch("address bytes");
  if (got && got->Family != want->Family) Mismatch("family");
  return 0;
}

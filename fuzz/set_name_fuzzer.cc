// ParseSetName against what the set-name rule fixes of an accepted name: the
// scheme decides the family, the set name is the whole name or the decoded
// host part, and the scheme's case changes nothing but the name of an
// unknown scheme.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/ipset_proto.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "set name mismatch: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the scheme, 0 when the name has none.
size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); i++) {
    const char c = s[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The host part after "//", user part dropped, escapes decoded; nullopt when
// there is no "//".
std::optional<std::string> Host(std::string_view after_colon) {
  if (after_colon.substr(0, 2) != "//") return std::nullopt;
  std::string_view auth = after_colon.substr(2);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string out;
  for (size_t i = 0; i < auth.size(); i++) {
    if (auth[i] == '%' && i + 2 < auth.size() && HexValue(auth[i + 1]) >= 0 && HexValue(auth[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(auth[i + 1]) * 16 + HexValue(auth[i + 2])));
      i += 2;
    } else {
      out.push_back(auth[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::optional<netroster::IPSetProto> got = netroster::ParseSetName(name);

  const size_t scheme_len = SchemeLength(name);
  std::string scheme(name.substr(0, scheme_len));
  for (char& c : scheme) c = Lower(c);

  // The scheme's case changes nothing.
  if (scheme_len > 0) {
    std::string swapped(name);
    for (size_t i = 0; i < scheme_len; i++) {
      if (IsAlpha(swapped[i])) swapped[i] = static_cast<char>(swapped[i] ^ 0x20);
    }
    const std::optional<netroster::IPSetProto> other = netroster::ParseSetName(swapped);
    Check(other.has_value() == got.has_value(), "the scheme's case decides acceptance");
    if (got) {
      Check(other->Family == got->Family, "the scheme's case decides the family");
      if (got->Family != 0) Check(other->SetName == got->SetName, "the scheme's case changes the host part");
    }
  }

  // Refused outright: a control byte before the first "#", a leading ":".
  const std::string_view before_fragment = name.substr(0, name.find('#'));
  for (char c : before_fragment) {
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) Check(!got, "a control byte accepted");
  }
  if (!name.empty() && name[0] == ':') Check(!got, "a leading colon accepted");

  if (!got) return 0;
  Check(!got->SetName.empty(), "an empty set name");
  if (scheme_len == 0) {
    Check(got->Family == 2 && got->SetName == name, "a name without scheme");
  } else if (scheme == "ip" || scheme == "ipv4" || scheme == "ipv6") {
    Check(got->Family == (scheme == "ipv6" ? 10 : 2), "family of the scheme");
    const std::optional<std::string> host = Host(name.substr(scheme_len + 1));
    Check(host && got->SetName == *host, "the set name is not the host part");
  } else {
    Check(got->Family == 0 && got->SetName == name, "another scheme");
  }
  return 0;
}

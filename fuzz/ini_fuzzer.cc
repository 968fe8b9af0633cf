// The ini reader: any text reads without fault; a byte-order mark changes
// nothing; the keys' values read by every kind, the integers against a
// reference of the integer rule.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/ini.h"

namespace {

// Aborting stops the run, so libFuzzer keeps the input as a crash.
[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "ini mismatch: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

// The integer rule: a sign, then decimal, 0x, 0b, 0o or 0 (octal) digits,
// single underscores between digits or after the prefix, in range.
bool ReferenceInt(std::string_view s, int64_t* out) {
  // Only one leading sign is taken; a second one reaches from_chars, which accepts no sign for an
  // unsigned value, so "--5" is refused.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  // A leading 0 followed by anything is a prefix: "0x1F" drops two bytes and reads 1F in base 16,
  // while "017" drops only the 0 and reads 17 in base 8, giving 15; a lone "0" stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    base = p == 'x' ? 16 : p == 'b' ? 2 : p == 'o' ? 8 : 8;
    prefix = true;
    s.remove_prefix(p == 'x' || p == 'b' || p == 'o' ? 2 : 1);
  }
  if (s.empty() || s.back() == '_' || s.find("__") != std::string_view::npos) return false;
  // An underscore may lead only after a prefix: "0x_1" and "0_7" give 1 and 7, but "_1" is
  // refused.
  if (s[0] == '_' && !prefix) return false;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.empty()) return false;
  uint64_t v;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // A negative value may be one larger, so -9223372036854775808 is accepted and
  // 9223372036854775808 is refused.
  if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

const char* const kKeys[] = {"log", "sentry", "socket", "shared_key_file", "request_timeout_ms",
                             "response_timeout_ms", "whitelist_ipset", "user_name", "a", "b", "k"};

bool StartsWithMark(std::string_view s) {
  return s.substr(0, 3) == "\xEF\xBB\xBF" || s.substr(0, 2) == "\xFE\xFF" || s.substr(0, 2) == "\xFF\xFE";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  int64_t n, want;
  const bool is_int = netroster::ParseIniInt(in, &n);
  Check(is_int == ReferenceInt(in, &want), "ParseIniInt accepts differently");
  Check(!is_int || n == want, "ParseIniInt value");

  auto [ini, err] = netroster::IniFile::Parse(in);
  // Exactly one of a file and an error.
  Check(!ini != !err, "a file and an error, or neither");
  if (!StartsWithMark(in)) {
    // Only inputs without a mark of their own get the UTF-8 mark prepended, and the outcome must
    // stay the same.
    auto [marked, merr] = netroster::IniFile::Parse("\xEF\xBB\xBF" + std::string(in));
    Check(merr.text() == err.text(), "a byte-order mark changes the outcome");
    if (marked) {
      for (const char* key : kKeys) Check(marked->Value(key) == ini->Value(key), "a byte-order mark changes a value");
    }
  }
  if (!ini) return 0;
  for (const char* key : kKeys) {
    const std::string v = ini->Value(key);
    // Int must give the reference value when the stored text passes the integer rule, and the
    // default 42 otherwise.
    int64_t def = 42, got = ini->Int(key, def);
    Check(ReferenceInt(v, &want) ? got == want : got == def, "Int");
    // The results of List and Text are not checked; the calls only have to run without fault.
    ini->List(key);
    ini->Text(key, "default");
  }
  return 0;
}

/*
 * Turns configured set names into IPSetProto entries by reading each name as a URL reference.
 * ParseSetName checks control bytes and percent escapes, splits off a scheme and drops the query.
 * When a "//" authority follows, ParseAuthority checks its user and port parts and decodes the
 * host. The scheme, folded to lower case, then picks the family and whether the set name is the
 * host or the whole text. GetSetsProto applies this to a list and keeps only the names that parse.
 */
#include "service/ipset_proto.h"

namespace netroster {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a percent escape of s at i has two hexadecimal digits.
bool GoodEscapeAt(std::string_view s, size_t i) {
  // Needs two hexadecimal bytes after the '%', so a trailing "%4" or "%zz" fails; the size bound
  // is tested first so both HexValue reads stay inside s.
  return i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (!GoodEscapeAt(s, i)) return false;
    // Steps over the two digits just checked, so "%25%41" is read as two escapes instead of
    // restarting inside the first one.
    i += 2;
  }
  return true;
}

// Empty, or ":" followed by digits only.
bool ValidOptionalPort(std::string_view p) {
  // "" and ":8080" pass, and so does a bare ":"; "80" fails because the colon is missing.
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool HostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool UserChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%': case '@':
      return true;
    default:
      return false;
  }
}

// The host of an authority with percent escapes decoded; false when the
// authority is malformed.
bool ParseAuthority(std::string_view authority, std::string* host_out) {
  std::string_view host = authority;
  // The last '@' splits user from host, so "a@b@set" takes "a@b" as the user part, which UserChar
  // admits.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    for (char c : user) {
      if (!UserChar(c)) return false;
    }
    if (!ValidEscapes(user)) return false;
    host = authority.substr(at + 1);
  }

  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }

  std::string out;
  for (size_t i = 0; i < host.size(); i++) {
    const char c = host[i];
    if (c == '%') {
      if (!GoodEscapeAt(host, i)) return false;
      const int v = HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]);
      // An escaped ASCII byte is refused unless it is "%25", which decodes to '%'. Escapes of 0x80
      // and above become raw bytes, and unescaped non-ASCII bytes are kept as they are.
      if (v < 0x80 && host.substr(i, 3) != "%25") return false;
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !HostChar(c)) return false;
    out.push_back(c);
  }
  *host_out = std::move(out);
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<IPSetProto> ParseSetName(std::string_view name) {
  const size_t hash = name.find('#');
  const std::string_view before_fragment = name.substr(0, hash);
  for (char c : before_fragment) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (hash != std::string_view::npos && !ValidEscapes(name.substr(hash + 1))) return std::nullopt;
  // A leading ':' would stand for an empty scheme, so such a name is refused before the scheme
  // scan.
  if (!before_fragment.empty() && before_fragment[0] == ':') return std::nullopt;

  // A scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::string_view scheme;
  std::string_view rest = before_fragment;
  for (size_t i = 0; i < before_fragment.size(); i++) {
    const char c = before_fragment[i];
    if (IsAlpha(c)) continue;
    // A digit or sign in the first position ends the scan with no scheme. So "1set:x" is read as
    // schemeless and is then refused by the colon rule below.
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      scheme = before_fragment.substr(0, i);
      rest = before_fragment.substr(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));  // the query is not examined

  std::string host;
  if (rest.empty() || rest[0] != '/') {
    if (scheme.empty()) {
      // Without a scheme, a colon in the first segment would read as one.
      if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
      if (!ValidEscapes(rest)) return std::nullopt;
    }
  } else {
    if (rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///")) {
      rest.remove_prefix(2);
      const size_t slash = rest.find('/');
      if (!ParseAuthority(rest.substr(0, slash), &host)) return std::nullopt;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!ValidEscapes(rest)) return std::nullopt;
  }

  IPSetProto p;
  const std::string lower = Lower(scheme);
  // A schemeless name keeps its whole text as an IPv4 set, fragment and query included. "ip:set"
  // has no authority, so its host stays empty and the check below refuses it.
  if (scheme.empty()) {
    p = {std::string(name), 2};
  } else if (lower == "ip" || lower == "ipv4") {
    p = {host, 2};
  } else if (lower == "ipv6") {
    p = {host, 10};
  } else {
    p = {std::string(name), 0};
  }
  if (p.SetName.empty()) return std::nullopt;
  return p;
}

std::vector<IPSetProto> GetSetsProto(const std::vector<std::string>& names) {
  std::vector<IPSetProto> out;
  for (const std::string& name : names) {
    // Names that give nothing are dropped without notice, so the result can be shorter than names
    // and the indices no longer match.
    if (auto p = ParseSetName(name)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace netroster

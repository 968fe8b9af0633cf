/*
 * Decodes UTF-8 strictly and rejects overlong forms, surrogates and code points above 0x10FFFF.
 * Quote decodes one character at a time: printable ones are copied, the quote and backslash get a
 * backslash, and the rest become named or hex escapes. Any byte that does not decode is written
 * alone as \xNN. QuoteBackquoteIfPossible scans with the same decoder and falls back to Quote.
 */
#include "common/quote.h"

namespace netroster {

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string* out, unsigned v, int digits) {
  // Writes digits hex digits, most significant first: v 0x1F with 4 digits gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

int DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  int cp;
  int min;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. Lead bytes
  // from 0xF5 upward would exceed 0x10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // Needs need bytes after s[i]. For a three-byte lead (need 2) at i 0 in a 2-byte string, 2 <= 2
  // gives -1.
  if (s.size() - i <= static_cast<size_t>(need)) return -1;  // truncated
  for (int k = 1; k <= need; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = need + 1;
  return cp;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (DecodeUtf8(s, i, &len) < 0) return false;
    i += len;
  }
  return true;
}

bool IsPrintableRune(int r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen
  // Format characters, separators other than the ASCII space, and
  // non-characters do not print as themselves.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) {
    return false;
  }
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680 || r == 0x180E) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;  // private-use planes
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int r = DecodeUtf8(s, i, &len);
    // Only the lead byte is escaped, for example 0xFF as \xff. Decoding restarts at the next byte,
    // so a bad sequence costs one escape per byte.
    if (r < 0) {
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x80) {
            out.append("\\x");
            AppendHex(&out, static_cast<unsigned>(r), 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(&out, static_cast<unsigned>(r), 4);
          } else {
            out.append("\\U");
            AppendHex(&out, static_cast<unsigned>(r), 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteBackquoteIfPossible(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int r = DecodeUtf8(s, i, &len);
    // A single such character sends the whole text to Quote. Tab is the one control character
    // allowed between back quotes.
    if (r < 0 || r == '`' || r == 0xFEFF || r == 0x7F || (r < 0x20 && r != '\t')) return Quote(s);
    i += len;
  }
  std::string out = "`";
  out.append(s).push_back('`');
  return out;
}

}  // namespace netroster

/*
 * Parses ini text into the keys of its default section and serves them as text, integers and
 * lists. Parse splits the data into lines with LineReader, recognises section headers and key
 * lines, and hands the text after each delimiter to ReadValue, which may take further lines for
 * raw or continued values. Lookups go through Value, which expands %(name)s references against the
 * stored keys. Text and Int write their defaults back into the same map, so earlier lookups change
 * what later references see.
 */
#include "service/ini.h"

#include "common/quote.h"
#include "service/read_file.h"

namespace netroster {

namespace {

// Any code point not listed, including a negative one for a bad sequence, is not a space.
bool IsUnicodeSpace(int r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    if (!IsUnicodeSpace(DecodeUtf8(s, i, &len))) break;
    i += len;
  }
  return s.substr(i);
}

// UTF-8 is walked forward, so the end of the last character that is not a space is tracked; for "a
// b " the end is 3.
std::string_view TrimRightSpace(std::string_view s) {
  size_t end = 0;  // just past the last character that is not a space
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (!IsUnicodeSpace(DecodeUtf8(s, i, &len))) end = i + len;
    i += len;
  }
  return s.substr(0, end);
}

// Yields the lines of the text, each with its line feed when it has one.
class LineReader {
 public:
  explicit LineReader(std::string_view data) : data_(data) {}
  bool Next(std::string_view* line) {
    if (pos_ >= data_.size()) return false;
    size_t end = data_.find('\n', pos_);
    end = end == std::string_view::npos ? data_.size() : end + 1;
    *line = data_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The value of one key line; `rest` is the text after the delimiter. May
// read further lines for a raw or continued value.
std::pair<std::string, Error> ReadValue(std::string_view rest, LineReader* lines) {
  std::string_view v = TrimLeftSpace(rest);
  if (v.empty()) return {"", Error()};

  // Raw value: everything up to the last closing quote, maybe lines later.
  std::string_view quote;
  // A lone triple quote is taken as a raw opener only when more text follows it.
  if (v.size() > 3 && v.substr(0, 3) == "\"\"\"") {
    quote = "\"\"\"";
  } else if (v[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    std::string_view first = v.substr(quote.size());
    // The last closing quote on the first line ends the value, so `a`b` gives a`b.
    size_t close = first.rfind(quote);
    if (close != std::string_view::npos) return {std::string(first.substr(0, close)), Error()};
    std::string out(first);
    std::string_view line;
    std::string_view last;
    // Later lines are taken whole, line feeds included, until one holds the quote; the text before
    // its last quote ends the value.
    while (lines->Next(&line)) {
      last = line;
      close = line.rfind(quote);
      if (close != std::string_view::npos) {
        out.append(line.substr(0, close));
        return {out, Error()};
      }
      out.append(line);
    }
    return {"", Error::New("missing closing key quote from " + Quote(v) + " to " + Quote(last))};
  }

  v = TrimRightSpace(v);
  if (!v.empty() && v.back() == '\\') {
    // Continued: trimmed lines are joined until one lacks the backslash.
    std::string out(v.substr(0, v.size() - 1));
    std::string_view line;
    // Each following line is trimmed. A blank line ends the value and is consumed, and a line
    // without a final backslash is appended and ends it; for example "a \" then " b" gives "a b".
    while (lines->Next(&line)) {
      std::string_view t = TrimUnicodeSpace(line);
      if (t.empty()) break;
      if (t.back() != '\\') {
        out.append(t);
        break;
      }
      out.append(t.substr(0, t.size() - 1));
    }
    return {out, Error()};
  }

  // An inline comment starts at the first # or ;, even inside quotes, so "x # y" gives "x".
  size_t comment = v.find_first_of("#;");
  if (comment != std::string_view::npos) v = TrimUnicodeSpace(v.substr(0, comment));
  // Quotes are removed only when the quote character appears just at both ends: 'a' gives a, but
  // 'a'b' stays as it is.
  for (char q : {'"', '\''}) {
    if (v.size() >= 2 && v.front() == q && v.back() == q &&
        v.find(q, 1) == v.size() - 1) {
      v = v.substr(1, v.size() - 2);
      break;
    }
  }
  return {std::string(v), Error()};
}

// The leftmost "%(name)s" in s from `from`: sets *pos and *len of the whole
// reference and *name. False when there is none.
bool FindReference(const std::string& s, size_t* pos, size_t* len, std::string* name) {
  // A candidate with an empty name, or with no 's' after its ')', is skipped; one with no ')'
  // after it ends the search.
  for (size_t start = s.find("%("); start != std::string::npos; start = s.find("%(", start + 1)) {
    const size_t close = s.find(')', start + 2);
    if (close == std::string::npos) return false;
    if (close == start + 2 || close + 1 >= s.size() || s[close + 1] != 's') continue;
    *pos = start;
    *len = close + 2 - start;
    *name = s.substr(start + 2, close - start - 2);
    return true;
  }
  return false;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

std::pair<std::unique_ptr<IniFile>, Error> IniFile::Load(const std::string& path) {
  auto [f, err] = LimitedFile::Open(path, kMaxIniFileSize);
  if (err) return {nullptr, err};
  std::string data;
  // A failure on the first three bytes is reported with a "BOM" prefix; the rest of the file is
  // read into the same buffer.
  if (Error rerr = f.Read(3, &data)) return {nullptr, rerr.Prefix("BOM")};
  if (Error rerr = f.ReadRest(&data)) return {nullptr, rerr};
  return Parse(data);
}

std::pair<std::unique_ptr<IniFile>, Error> IniFile::Parse(std::string_view data) {
  // A UTF-8 byte order mark, or either 2-byte UTF-16 one, is skipped; the remaining bytes are
  // parsed as they are.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") {
    data.remove_prefix(3);
  } else if (data.substr(0, 2) == "\xFE\xFF" || data.substr(0, 2) == "\xFF\xFE") {
    data.remove_prefix(2);
  }

  std::unique_ptr<IniFile> ini(new IniFile());
  bool in_default = true;
  LineReader lines(data);
  std::string_view raw;
  while (lines.Next(&raw)) {
    const std::string_view line = TrimLeftSpace(raw);  // keeps its line feed
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return {nullptr, Error::New("unclosed section: " + std::string(line))};
      }
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return {nullptr, Error::New("empty section name")};
      // The name is everything between '[' and the last ']', untrimmed, so "[ DEFAULT ]" counts as
      // another section.
      in_default = name == "DEFAULT";
      continue;
    }

    std::string_view key;
    std::string_view rest;  // the text after the delimiter
    std::string_view quote;
    // A key in triple quotes needs more than six characters on the line.
    if (line.size() > 6 && line.substr(0, 3) == "\"\"\"") {
      quote = "\"\"\"";
    } else if (line[0] == '"' || line[0] == '`') {
      quote = line.substr(0, 1);
    }
    if (!quote.empty()) {
      const size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return {nullptr, Error::New("missing closing key quote: " + std::string(line))};
      }
      key = TrimUnicodeSpace(line.substr(quote.size(), close - quote.size()));
      const std::string_view after = line.substr(close + quote.size());
      // Any text between the closing quote and the delimiter is dropped.
      const size_t delim = after.find_first_of("=:");
      if (delim == std::string_view::npos) {
        return {nullptr, Error::New("key-value delimiter not found: " + std::string(line))};
      }
      rest = after.substr(delim + 1);
    } else {
      const size_t delim = line.find_first_of("=:");
      if (delim == std::string_view::npos) {
        return {nullptr, Error::New("key-value delimiter not found: " + std::string(line))};
      }
      key = TrimUnicodeSpace(line.substr(0, delim));
      rest = line.substr(delim + 1);
    }
    if (key.empty()) return {nullptr, Error::New("error creating new key: empty key name")};

    // Values in other sections are still read, so raw and continued values there consume their
    // lines, but they are not kept; a repeated key keeps its last value.
    auto [value, err] = ReadValue(rest, &lines);
    if (err) return {nullptr, err};
    if (in_default) ini->keys_[std::string(key)] = std::move(value);
  }
  return {std::move(ini), Error()};
}

std::string IniFile::Value(const std::string& key) {
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // An unknown key is recorded as empty, so a later reference to it expands to the empty string.
    keys_.emplace(key, "");
    return "";
  }
  std::string v = it->second;
  // Each pass replaces every copy of the leftmost reference. The loop stops at the first reference
  // to an unknown name, even if later ones are known, and after 99 passes at most.
  for (int pass = 0; pass < 99; pass++) {
    size_t pos, len;
    std::string name;
    if (!FindReference(v, &pos, &len, &name)) break;
    auto ref = keys_.find(name);
    if (ref == keys_.end()) break;
    const std::string pattern = v.substr(pos, len);
    // A value that refers to itself twice doubles with every pass; growing
    // past kMaxValueLength stops the replacing as an unknown key does.
    size_t count = 0;
    for (size_t at = v.find(pattern); at != std::string::npos; at = v.find(pattern, at + pattern.size())) count++;
    // Example: "a%(x)sb" with x = "12" holds one 5-byte pattern, so grown = 7 - 5 + 2 = 4.
    const size_t grown = v.size() - count * pattern.size() + count * ref->second.size();
    if (grown > kMaxValueLength && grown > v.size()) break;
    std::string out;
    size_t from = 0;
    for (size_t at = v.find(pattern); at != std::string::npos; at = v.find(pattern, from)) {
      out.append(v, from, at - from);
      out.append(ref->second);
      from = at + pattern.size();
    }
    out.append(v, from, std::string::npos);
    v = std::move(out);
  }
  return v;
}

std::string IniFile::Text(const std::string& key, const std::string& def) {
  std::string v = Value(key);
  if (!v.empty()) return v;
  // The default is stored so later references to this key expand to it.
  keys_[key] = def;
  return def;
}

int64_t IniFile::Int(const std::string& key, int64_t def) {
  int64_t n;
  if (ParseIniInt(Value(key), &n)) return n;
  // On a parse failure the decimal form of the default replaces the text; a default of 60000 is
  // stored as "60000".
  keys_[key] = std::to_string(def);
  return def;
}

std::vector<std::string> IniFile::List(const std::string& key) { return ParseIniList(Value(key)); }

// Accepts an optional sign, then a 0x, 0b or 0o prefix or a leading 0 for octal; "0" alone is
// decimal zero and "0x" alone fails.
bool ParseIniInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;

  int base = 10;
  bool prefixed = false;  // an underscore may follow the prefix
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16, prefixed = true; break;
      case 'b': case 'B': base = 2, prefixed = true; break;
      case 'o': case 'O': base = 8, prefixed = true; break;
      default: base = 8; break;  // "0" then octal digits
    }
    s.remove_prefix(prefixed ? 2 : 1);
    // A bare leading 0 counts as a prefix too, so "0_7" is octal 7.
    prefixed = true;
    if (s.empty()) return false;
  }

  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool digits = false;
  bool after_underscore = false;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      // Between two digits, or right after a prefix; never twice or last.
      if (after_underscore || (!digits && !(prefixed && i == 0)) || i + 1 == s.size()) return false;
      after_underscore = true;
      continue;
    }
    after_underscore = false;
    const int d = DigitValue(s[i]);
    if (d >= base) return false;
    digits = true;
    // The check comes before the multiply: v * base + d must stay within limit, so nothing wraps;
    // the limit is one larger for negatives.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!digits) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Splits on commas and trims each item: "a, b" gives "a" and "b", while ",a" gives an empty item,
// then "a".
std::vector<std::string> ParseIniList(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool pending = false;  // a character follows the last comma
  auto finish = [&] {
    out.emplace_back(TrimUnicodeSpace(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const int r = DecodeUtf8(s, i, &len);
    std::string_view ch = r < 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, len);
    i += len;
    if (r == ',') {
      finish();
      pending = false;
      continue;
    }
    pending = true;
    if (r == '\\') {
      if (i == s.size()) continue;  // a final backslash is dropped
      // Only a comma or a backslash can be escaped; a backslash before any other character keeps
      // both characters.
      if (s[i] == ',' || s[i] == '\\') {
        cur.push_back(s[i]);
        i++;
        continue;
      }
    }
    cur.append(ch);
  }
  // Content after the last comma, even spaces, makes a final item, so "a, " ends with an empty
  // item; a lone comma gives one empty item.
  if (pending) finish();
  return out;
}

}  // namespace netroster

// The daemon's ini file: its line rules, its default section, references
// between keys and the three kinds of values that configuration keys have.
#ifndef NETROSTER_SERVICE_INI_H_
#define NETROSTER_SERVICE_INI_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace netroster {

// The longest text that replacing references may make of a value (1 MiB).
inline constexpr size_t kMaxValueLength = 1 << 20;

// The largest ini file that Load reads (1 MiB). The daemon's keys fill a
// few KiB even with hundreds of sets; the bound keeps a file that never ends
// (a device, a runaway file) from taking the start's memory and time.
inline constexpr size_t kMaxIniFileSize = 1 << 20;

// The keys of an ini file's default section (keys before the first header and
// keys under a header named exactly "DEFAULT"); keys of other sections are
// checked for syntax and dropped.
class IniFile {
 public:
  // Reads the file at path, a regular file of at most kMaxIniFileSize bytes
  // (LimitedFile). Errors: "open PATH: ..." when it cannot be opened or is
  // not a regular file (a directory: "BOM: read PATH: is a directory"),
  // "BOM: read PATH: ..." when its first bytes cannot be read, "read PATH:
  // ..." for a later read or when it is larger than the limit, or a syntax
  // error of Parse.
  static std::pair<std::unique_ptr<IniFile>, Error> Load(const std::string& path);

  // Reads ini text from memory; a leading byte-order mark is skipped. The
  // first syntax error ends the reading ("unclosed section: ...", "empty
  // section name", "key-value delimiter not found: ...", "missing closing key
  // quote: ...", "error creating new key: empty key name", "missing closing
  // key quote from %q to %q").
  static std::pair<std::unique_ptr<IniFile>, Error> Parse(std::string_view data);

  // The key's stored text with every resolvable "%(name)s" reference
  // replaced, at most 99 passes; a pass that would grow the text past
  // kMaxValueLength is not made. An absent key is created with an empty text.
  std::string Value(const std::string& key);

  // Text kind: the value, or def when it is empty (def is then stored).
  std::string Text(const std::string& key, const std::string& def);
  // Integer kind: the value read by ParseIniInt, or def when it is not a
  // number (def is then stored in decimal).
  int64_t Int(const std::string& key, int64_t def);
  // Comma-list kind: the value read by ParseIniList.
  std::vector<std::string> List(const std::string& key);

 private:
  IniFile() = default;

  std::map<std::string, std::string> keys_;  // default section: name -> stored text
};

// A signed 64-bit integer in full: an optional sign, then decimal, "0x",
// "0b", "0o" or "0" (octal) digits with single underscores between digits or
// after the prefix. False when the text is anything else or out of range.
bool ParseIniInt(std::string_view s, int64_t* out);

// A comma list: "," ends an element, "\," and "\\" are literal, elements are
// trimmed, and a final element exists only when something follows the last
// comma. Bytes that are not UTF-8 become U+FFFD. Empty text gives no element.
std::vector<std::string> ParseIniList(std::string_view s);

// s without Unicode white space at either end.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_INI_H_

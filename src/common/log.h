// The process-wide structured logger: one line per record on standard error.
//
//   time="2026-12-14T06:11:37+01:00" level=error msg="Receive: ..." error="..."
//
// "time", "level" and "msg" come first, then the fields in ascending key
// order. A value is bare when every character is a letter, a digit or one of
// - . _ / @ ^ +, else double-quoted with escapes. When standard error is a
// terminal a short coloured form is written instead. The threshold is info
// and fixed: debug and trace records are not written.
#ifndef NETROSTER_COMMON_LOG_H_
#define NETROSTER_COMMON_LOG_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace netroster {

enum class LogLevel { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// One key=value field of a record; the constructors give each kind of value
// its text form.
struct LogField {
  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  // An error's text; "<nil>" when it holds no error.
  LogField(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogField(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  LogField(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}

  std::string key;
  std::string value;
};

using LogFields = std::vector<LogField>;

// The level's name as the log writes it ("warning").
const char* LogLevelName(LogLevel level);

// The plain line of one record, newline included. `now` is the record's time.
std::string FormatLogLine(std::time_t now, LogLevel level, std::string_view msg, LogFields fields);

// The coloured terminal form of one record; `elapsed` is whole seconds since
// the logger started.
std::string FormatLogLineColored(int64_t elapsed, LogLevel level, std::string_view msg, LogFields fields);

// A text that may be long, as a field shows it: unchanged when it has at
// most `shown` bytes, else its first `shown` bytes followed by "... (N bytes)"
// with N its whole length. Keeps a record small whatever a peer or a
// configuration hands over.
std::string LogExcerpt(std::string_view text, size_t shown);

// Whether records of this level are written (at or above the threshold,
// info): a caller may skip building a record that would be dropped.
inline bool LogEnabled(LogLevel level) { return level <= LogLevel::kInfo; }

// Writes one record when its level is at or above the threshold (info).
// The line reaches standard error in one write, so records of concurrent
// threads never interleave.
void Log(LogLevel level, std::string_view msg, LogFields fields = {});

void LogError(std::string_view msg, LogFields fields = {});
void LogWarning(std::string_view msg, LogFields fields = {});
void LogInfo(std::string_view msg, LogFields fields = {});
void LogDebug(std::string_view msg, LogFields fields = {});
// Writes the record, then ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view msg, LogFields fields = {});

}  // namespace netroster

#endif  // NETROSTER_COMMON_LOG_H_

/*
 * Turns one record into a line in one of two forms. The plain form starts with an RFC 3339 time.
 * The coloured form for a terminal starts with whole seconds since start. Both sort the fields by
 * key and quote any value holding a character outside a small bare set. Log checks the level and
 * picks the form once, by whether standard error is a terminal. It then hands the whole line to
 * WriteAll, which writes it under a lock.
 */
#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/mutex.h"
#include "common/quote.h"

namespace netroster {

namespace {

// An empty value never enters the loop and stays bare, so it shows as "key=".
bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendValue(std::string* out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out->append(Quote(v));
  } else {
    out->append(v);
  }
}

// stable_sort keeps fields with equal keys in the order the caller gave them.
void SortFields(LogFields* fields) {
  std::stable_sort(fields->begin(), fields->end(),
                   [](const LogField& a, const LogField& b) { return a.key < b.key; });
}

// RFC 3339 to the second, in local time: 2026-12-14T07:11:37+01:00, or Z for UTC.
std::string Rfc3339(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // tm_gmtoff is seconds east of UTC. For example, -16200 gives sign '-', 16200/3600 = 4 and
  // (16200%3600)/60 = 30, so "-04:30".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out.append(buf);
  }
  return out;
}

int LevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
    case LogLevel::kTrace:
      return 37;  // gray
    case LogLevel::kWarning:
      return 33;  // yellow
    case LogLevel::kInfo:
      return 36;  // blue
    default:
      // Covers panic, fatal and error.
      return 31;  // red
  }
}

Mutex write_mu;  // keeps one record's bytes together even across partial writes

// write may take only part of the line, so the loop goes on from the offset it reached. An
// interrupted call is retried, and any other failure drops the rest of the line.
void WriteAll(const std::string& line) {
  MutexLock lock(write_mu);
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    off += static_cast<size_t>(n);
  }
}

// Set during static initialisation; the coloured form's seconds count from here.
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

}  // namespace

std::string LogExcerpt(std::string_view text, size_t shown) {
  // For example, a 10-byte text with shown 4 gives its first 4 bytes then "... (10 bytes)".
  if (text.size() <= shown) return std::string(text);
  return std::string(text.substr(0, shown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic: return "panic";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kError: return "error";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kTrace: return "trace";
  }
  return "unknown";
}

std::string FormatLogLine(std::time_t now, LogLevel level, std::string_view msg, LogFields fields) {
  SortFields(&fields);
  std::string out = "time=";
  AppendValue(&out, Rfc3339(now));
  out.append(" level=").append(LogLevelName(level));
  out.append(" msg=");
  AppendValue(&out, msg);
  for (const LogField& f : fields) {
    out.push_back(' ');
    out.append(f.key).push_back('=');
    AppendValue(&out, f.value);
  }
  out.push_back('\n');
  return out;
}

std::string FormatLogLineColored(int64_t elapsed, LogLevel level, std::string_view msg, LogFields fields) {
  SortFields(&fields);
  std::string name = LogLevelName(level);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Cuts the upper-case name to four letters: "warning" becomes "WARN" and "error" becomes "ERRO";
  // "info" is unchanged.
  name.resize(4);
  const int color = LevelColor(level);
  char head[64];
  // The elapsed seconds are zero-padded to four digits: 7 gives "[0007]". Larger counts widen the
  // brackets.
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", color, name.c_str(),
                static_cast<long long>(elapsed));
  std::string out = head;
  std::string m(msg);
  while (!m.empty() && m.back() == '\n') m.pop_back();
  // Trailing newlines are stripped first. Shorter messages are padded to 44 columns so fields line
  // up; longer ones are kept whole.
  if (m.size() < 44) m.resize(44, ' ');
  out.append(m);
  for (const LogField& f : fields) {
    char key[32];
    std::snprintf(key, sizeof key, " \x1b[%dm", color);
    out.append(key).append(f.key).append("\x1b[0m=");
    AppendValue(&out, f.value);
  }
  out.push_back('\n');
  return out;
}

void Log(LogLevel level, std::string_view msg, LogFields fields) {
  if (!LogEnabled(level)) return;
  // A function-local static, so the terminal test runs once, on the first record that passes the
  // level check.
  static const bool kTerminal = ::isatty(STDERR_FILENO) == 1;
  std::string line;
  if (kTerminal) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
    line = FormatLogLineColored(elapsed, level, msg, std::move(fields));
  } else {
    line = FormatLogLine(std::time(nullptr), level, msg, std::move(fields));
  }
  WriteAll(line);
}

void LogError(std::string_view msg, LogFields fields) { Log(LogLevel::kError, msg, std::move(fields)); }
void LogWarning(std::string_view msg, LogFields fields) { Log(LogLevel::kWarning, msg, std::move(fields)); }
void LogInfo(std::string_view msg, LogFields fields) { Log(LogLevel::kInfo, msg, std::move(fields)); }
void LogDebug(std::string_view msg, LogFields fields) { Log(LogLevel::kDebug, msg, std::move(fields)); }

void LogFatal(std::string_view msg, LogFields fields) {
  Log(LogLevel::kFatal, msg, std::move(fields));
  // _Exit skips atexit handlers and static destructors, so nothing is torn down under threads
  // still running.
  std::_Exit(1);  // other threads may still run: no destructors
}

}  // namespace netroster

// The daemon runs as a child process of its tests; in the sanitizer builds a
// fault inside it shows only as a report on its standard error.
#ifndef NETROSTER_TESTS_SANITIZER_REPORT_H_
#define NETROSTER_TESTS_SANITIZER_REPORT_H_

#include <string>
#include <string_view>

namespace netroster {

// The first line of a sanitizer report in a process's standard error, ""
// when there is none. The headers are the runtimes' own: AddressSanitizer,
// LeakSanitizer and ThreadSanitizer name themselves, UBSan writes
// "runtime error:".
inline std::string SanitizerReport(std::string_view log) {
  for (std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                "ThreadSanitizer:", "runtime error:", "ERROR: UndefinedBehaviorSanitizer"}) {
    const size_t at = log.find(mark);
    if (at == std::string_view::npos) continue;
    const size_t begin = log.rfind('\n', at);
    const size_t start = begin == std::string_view::npos ? 0 : begin + 1;
    return std::string(log.substr(start, log.find('\n', at) - start));
  }
  return "";
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_SANITIZER_REPORT_H_

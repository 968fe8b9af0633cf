// The daemon's command line: one option "-f", the ini file path.
#ifndef NETROSTER_SERVICE_COMMAND_LINE_H_
#define NETROSTER_SERVICE_COMMAND_LINE_H_

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace netroster {

inline constexpr char kDefaultIniPath[] = "/etc/kovr_vardel/vrd4.ini";

// The error of a help request ("-h", "-help", with one or two dashes).
const Error& ErrHelp();

// Reads the options of args (args[0] is the program): "-f PATH", "-f=PATH",
// with one or two dashes, the later of two counting. Options end at the
// first argument that does not begin with "-", at "-" alone or after "--".
// Gives the ini path, or ErrHelp(), or a one-line error naming the problem.
std::pair<std::string, Error> ParseCommandLine(const std::vector<std::string>& args);

// The usage text, with the program name as invoked.
std::string Usage(const std::string& program);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_COMMAND_LINE_H_

/*
 * Turns the daemon's argument vector into the ini file path, walking the options left to right and
 * stopping at the first non-option; Usage gives the matching help text, and ErrHelp hands out one
 * shared error object for a help request.
 */
#include "service/command_line.h"

namespace netroster {

const Error& ErrHelp() {
  static const Error kErr = Error::New("flag: help requested");
  return kErr;
}

std::pair<std::string, Error> ParseCommandLine(const std::vector<std::string>& args) {
  std::string ini_path = kDefaultIniPath;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any word not starting with a dash ends the options, and the path parsed so far
    // is kept.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {"", Error::New("bad flag syntax: " + arg)};
    }
    ++i;
    std::string value;
    bool has_value = false;
    // For example "--f=/x.ini" leaves name "f=/x.ini", which splits into name "f" and value
    // "/x.ini"; "-f=" gives an empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name != "f") {
      if (name == "h" || name == "help") return {"", ErrHelp()};
      return {"", Error::New("flag provided but not defined: -" + name)};
    }
    // Without "=", the next argument is the value whatever it looks like, so "-f -h" takes "-h" as
    // the path.
    if (!has_value) {
      if (i >= args.size()) return {"", Error::New("flag needs an argument: -" + name)};
      value = args[i++];
    }
    ini_path = value;
  }
  return {ini_path, Error()};
}

std::string Usage(const std::string& program) {
  return "Usage of " + program + ":\n  -f string\n    \tini file path (default \"" + kDefaultIniPath + "\")\n";
}

}  // namespace netroster

/*
 * Checks ParseCommandLine, which takes the argument list with the program name first and returns
 * the ini path paired with an Error, and Usage, which renders the help text. Each table case
 * expects either a path or the exact error text. The help test expects an error that Is ErrHelp
 * for every spelling of the help flag.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace netroster {
namespace {

TEST(CommandLineTest, ReadsTheIniPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_path;
    const char* want_error;  // "" for none
  };
  const Case kCases[] = {
      {"no option", {"d"}, "/etc/kovr_vardel/vrd4.ini", ""},
      {"value apart", {"d", "-f", "/etc/x.ini"}, "/etc/x.ini", ""},
      {"value after =", {"d", "-f=/etc/x.ini"}, "/etc/x.ini", ""},
      {"two dashes", {"d", "--f", "/etc/x.ini"}, "/etc/x.ini", ""},
      {"two dashes and =", {"d", "--f=/etc/x.ini"}, "/etc/x.ini", ""},
      {"an empty value", {"d", "-f="}, "", ""},
      {"a value that looks like an option", {"d", "-f", "-h"}, "-h", ""},
      {"the later of two", {"d", "-f", "a.ini", "-f", "b.ini"}, "b.ini", ""},
      {"an extra argument ends the options", {"d", "-f", "a.ini", "extra", "-x"}, "a.ini", ""},
      {"a lone dash ends the options", {"d", "-", "-f", "a.ini"}, "/etc/kovr_vardel/vrd4.ini", ""},
      {"-- ends the options", {"d", "--", "-f", "a.ini"}, "/etc/kovr_vardel/vrd4.ini", ""},
      {"no value", {"d", "-f"}, "", "flag needs an argument: -f"},
      {"undefined", {"d", "-x"}, "", "flag provided but not defined: -x"},
      {"undefined with a value", {"d", "--file=a"}, "", "flag provided but not defined: -file"},
      {"three dashes", {"d", "---f", "a"}, "", "bad flag syntax: ---f"},
      {"= after the dashes", {"d", "-=a"}, "", "bad flag syntax: -=a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [path, err] = ParseCommandLine(c.args);
    // The error is checked before the path, and the path is compared only when parsing succeeded,
    // since a failed parse's path is not part of the contract.
    EXPECT_EQ(err ? err.text() : "", c.want_error);
    if (!err) {
      EXPECT_EQ(path, c.want_path);
    }
  }
}

TEST(CommandLineTest, HelpRequests) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-h=1"}) {
    SCOPED_TRACE(arg);
    // One or two dashes, the long name help, or even an attached "=1" all give the help error
    // rather than a path; .second is the Error half of the returned pair.
    EXPECT_TRUE(ParseCommandLine({"d", arg}).second.Is(ErrHelp()));
  }
  // Usage embeds the name it is given and lists the single -f option with its default ini path.
  EXPECT_EQ(Usage("/usr/sbin/netroster-daemon"),
            "Usage of /usr/sbin/netroster-daemon:\n"
            "  -f string\n"
            "    \tini file path (default \"/etc/kovr_vardel/vrd4.ini\")\n");
}

}  // namespace
}  // namespace netroster

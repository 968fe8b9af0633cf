#include "service/ipset_proto.h"

#include <gtest/gtest.h>

#include "common/quote.h"

namespace netroster {
namespace {

TEST(SetNameTest, Entries) {
  struct Case {
    std::string name;
    std::string set;  // the SetName it gives
    int family;
  };
  const Case kCases[] = {
      {"vrd4.ipv4.whitelist", "vrd4.ipv4.whitelist", 2},
      {"ipv6://vrd4.ipv6.whitelist", "vrd4.ipv6.whitelist", 10},
      {"IPv6://Set6", "Set6", 10},
      {"IPV4://set4", "set4", 2},
      {"ipv4://set4", "set4", 2},
      {"ip://set4", "set4", 2},
      {"ip://user:pw@set4/path?q=1#frag", "set4", 2},
      {"ipv6://a@b@set6", "set6", 10},
      {"ipv6://set6:25", "set6:25", 10},
      {"ipv6://set6:", "set6:", 10},
      {"ipv6://set%C3%A96", "set\xC3\xA9" "6", 10},
      {"ipv6://100%25", "100%", 10},
      {"ipv6://set\xC3\xA9", "set\xC3\xA9", 10},
      {"ipv6://[set6]:7", "[set6]:7", 10},
      {"ipv6://s!$&'()*+,;=~_-.<>\"", "s!$&'()*+,;=~_-.<>\"", 10},
      {"ipv6://set6?q=%zz", "set6", 10},
      {"tcp://name", "tcp://name", 0},
      {"vrd4.set:1", "vrd4.set:1", 0},
      {"tcp:%zz", "tcp:%zz", 0},
      {"my set", "my set", 2},
      {"set6?%zz", "set6?%zz", 2},
      {"/a:b", "/a:b", 2},
      {"a/b:c", "a/b:c", 2},
      {"//host/p", "//host/p", 2},
      {"///a b:c", "///a b:c", 2},
      {"set#frag\x01", "set#frag\x01", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.name));
    auto got = ParseSetName(c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->SetName, c.set);
    EXPECT_EQ(got->Family, c.family);
  }
}

TEST(SetNameTest, MalformedOrEmptyNamesAreDropped) {
  const char* kCases[] = {
      "",
      "ipv6://set6:x",      // port not all digits
      "ipv6://set 6",       // blank in the host
      "ipv6:set6",          // no host part
      "ipv6:/set6",
      "ipv6:///set6",
      "ipv6://",
      "ipv4://user@/x",
      "1set:a",             // colon in the first segment, no scheme
      "my_set:1",
      "set%zz",             // bad escape in the path
      "set%4",
      "ipv6://h/p%zz",
      "set#%zz",            // bad escape in the fragment
      ":set",
      "set\x01",            // control byte before "#"
      "set\x7f",
      "ipv6://set%2f",      // escape of an ASCII byte in the host
      "ipv6://set%zz",
      "ipv6://set{6}",
      "ipv6://[set6",       // no "]"
      "ipv6://[set6]x",
      "ipv6://us er@set6",  // blank in the user part
      "ipv6://us%zz@set6",
      "ipv6://us\xC3\xA9@set6",
      "//a b/x",            // no scheme, but the authority is checked
  };
  for (const char* name : kCases) {
    SCOPED_TRACE(Quote(name));
    EXPECT_FALSE(ParseSetName(name).has_value());
  }
}

TEST(SetNameTest, GetSetsProtoKeepsOrderAndDuplicates) {
  const std::vector<std::string> names = {"b", "ipv6:set6", "ipv6://a", "", "b", "tcp://x"};
  const std::vector<IPSetProto> want = {{"b", 2}, {"a", 10}, {"b", 2}, {"tcp://x", 0}};
  EXPECT_EQ(GetSetsProto(names), want);
  EXPECT_TRUE(GetSetsProto({}).empty());
  EXPECT_TRUE(GetSetsProto({"", ":x", "ipv6:///y"}).empty());
}

}  // namespace
}  // namespace netroster

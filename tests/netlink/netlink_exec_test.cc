/*
 * Feeds hand-built datagrams to a ReplyCollector set up for request number 7 on port id 100. It
 * checks whether the collector reports the exchange ended, which error it keeps and which payloads
 * it gathered. Each datagram is parsed by ParseNetlinkMessages as a received one would be, and it
 * carries a sender port id, where 0 is the kernel. Cases vary the datagrams, the sender, whether
 * the socket is shared and the one reply type wanted.
 */
#include "netlink/netlink_exec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "hex.h"

namespace netroster {
namespace {

// Messages of an exchange with the request number 7 on the socket with port
// id 100 (64 00 00 00).
constexpr const char* kAck = "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 00 00 00 00";
// Each message is a 16-byte netlink header (length, type, flags, number, port id, written
// little-endian here) followed by its payload. kMulti2 gives a length of 21 with five payload
// bytes, and three zero bytes pad it to 24.
constexpr const char* kDone = "14 00 00 00 03 00 02 00 07 00 00 00 64 00 00 00 00 00 00 00";
constexpr const char* kMulti1 = "14 00 00 00 10 00 02 00 07 00 00 00 64 00 00 00 aa bb cc dd";
constexpr const char* kMulti2 = "15 00 00 00 10 00 02 00 07 00 00 00 64 00 00 00 ee ff 00 11 22 00 00 00";
constexpr const char* kSingle = "14 00 00 00 10 00 00 00 07 00 00 00 64 00 00 00 01 02 03 04";
constexpr const char* kType17 = "14 00 00 00 11 00 00 00 07 00 00 00 64 00 00 00 05 06 07 08";
constexpr const char* kSeq8 = "14 00 00 00 02 00 00 00 08 00 00 00 64 00 00 00 00 00 00 00";
constexpr const char* kOtherPid = "14 00 00 00 02 00 00 00 07 00 00 00 65 00 00 00 00 00 00 00";
constexpr const char* kExist = "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 f9 ef ff ff";
constexpr const char* kNoEnt = "14 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 fe ff ff ff";
constexpr const char* kShortCode = "12 00 00 00 02 00 00 00 07 00 00 00 64 00 00 00 00 00 00 00";

// Builds a datagram the way Receive returns one: the raw bytes, the messages ParseNetlinkMessages
// finds in them, and the sender's port id.
NetlinkDatagram Datagram(const std::string& hex, uint32_t sender) {
  NetlinkDatagram d;
  d.bytes = std::make_shared<const std::string>(Hex(hex));
  d.msgs = ParseNetlinkMessages(*d.bytes).first;
  d.from.nl_family = AF_NETLINK;
  d.from.nl_pid = sender;
  return d;
}

TEST(ReplyCollectorTest, Exchanges) {
  struct Case {
    const char* name;
    std::vector<std::string> datagrams;  // hex, fed in order
    uint32_t sender;
    bool shared;
    uint16_t res_type;
    bool want_end;
    std::string want_error;  // "" = none
    std::vector<std::string> want_payloads;  // hex
  };
  // Joins messages into the hex of one datagram, so a case can put several replies in a single
  // Feed.
  auto cat = [](std::initializer_list<const char*> parts) {
    std::string s;
    for (const char* p : parts) s.append(p).append(" ");
    return s;
  };
  // An exchange that has not ended is still waiting: a message for another port id, or an empty
  // datagram, is passed over. A reply with another number is an error on a private socket, but on
  // a shared one it belongs to another request and is skipped. An error reply also discards
  // payloads gathered before it.
  const Case kCases[] = {
      {"bare acknowledgement", {kAck}, 0, false, 0, true, "", {}},
      {"multi-part in one datagram", {cat({kMulti1, kMulti2, kDone})}, 0, false, 0, true, "",
       {"aa bb cc dd", "ee ff 00 11 22"}},
      {"multi-part over three datagrams", {kMulti1, kMulti2, kDone}, 0, false, 0, true, "",
       {"aa bb cc dd", "ee ff 00 11 22"}},
      {"single data reply ends the exchange", {cat({kSingle, kSeq8})}, 0, false, 0, true, "",
       {"01 02 03 04"}},
      {"unwanted type skipped", {cat({kType17, kSingle})}, 0, false, 16, true, "",
       {"01 02 03 04"}},
      {"other number on a private socket", {kSeq8}, 0, false, 0, true, "Wrong Seq nr 8, expected 7",
       {}},
      {"other number on a shared socket", {cat({kSeq8, kAck})}, 0, true, 0, true, "", {}},
      {"datagram not from the kernel", {kAck}, 5, false, 0, true,
       "Wrong sender portid 5, expected 0", {}},
      {"other port id skipped", {kOtherPid}, 0, false, 0, false, "", {}},
      {"empty datagram", {""}, 0, false, 0, false, "", {}},
      {"ipset code is a plain error number", {kExist}, 0, false, 0, true, "errno 4103", {}},
      {"error drops collected payloads", {cat({kMulti1, kNoEnt})}, 0, false, 0, true,
       "no such file or directory", {}},
      {"code cut short", {kShortCode}, 0, false, 0, true, "bad message", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyCollector rc(7, 100, c.res_type, c.shared);
    bool ended = false;
    // Feeding stops once Feed returns true, so nothing after the reply that ends the exchange
    // reaches the collector.
    for (size_t i = 0; i < c.datagrams.size() && !ended; ++i) {
      ended = rc.Feed(Datagram(c.datagrams[i], c.sender));
    }
    EXPECT_EQ(ended, c.want_end);
    EXPECT_EQ(rc.error() ? rc.error().text() : "", c.want_error);
    std::vector<std::string> got;
    for (const auto& p : rc.payloads()) got.push_back(ToHex(p));
    std::vector<std::string> want;
    for (const auto& p : c.want_payloads) want.push_back(Dump(p));
    EXPECT_EQ(got, want);
  }
}

// The ipset code in kExist stays a number on the error, so callers can test it with IsErrno
// instead of matching text.
TEST(ReplyCollectorTest, IpsetCodeKeepsItsNumber) {
  ReplyCollector rc(7, 100, 0, false);
  ASSERT_TRUE(rc.Feed(Datagram(kExist, 0)));
  EXPECT_TRUE(rc.error().IsErrno(4103));
}

}  // namespace
}  // namespace netroster

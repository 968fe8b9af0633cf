/*
 * Checks byte for byte how ipset requests are built and serialized, and how kernel reply codes
 * become errors. newIpsetRequest lays down a 16-byte netlink header, 4 more bytes and one
 * attribute, and the named and TEST variants add the set name and a nested data attribute for the
 * entry. Each test pins the sequence number so the bytes are fixed, and checks that hdr.Len equals
 * the serialized size. IpsetReplyError and IPSetError map codes to an Error's domain, code and
 * text.
 */
#include "ipset/ipset_request.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "hex.h"

namespace netroster {
namespace {

// Fixes the sequence number so the bytes can be compared, and checks that the length in the header
// equals what Serialize produced.
std::string TestBytes(std::string_view name, const IPSetEntry& entry, uint32_t seq) {
  auto req = newIpsetTestRequest(name, entry);
  req->hdr.Seq = seq;
  std::string bytes = req->Serialize();
  EXPECT_EQ(req->hdr.Len, bytes.size());
  return bytes;
}

IPSetEntry WithIP(std::string hex) {
  IPSetEntry e;
  e.IP = Hex(hex);
  return e;
}

// Commands outside 1 to 13 get no flags; newIpsetRequest always adds 0x0001 and sets the type to
// the command ORed with 0x0600, so command 11 gives 0x060b, the "0b 06" in the TEST bytes below,
// and command 14 gives flags 1.
TEST(GetIpsetFlagsTest, Commands) {
  struct Case {
    int cmd;
    int want;
  };
  const Case kCases[] = {
      {-1, 0},       {0, 0},        {1, 0x0001},  {2, 0x0405},  {3, 0x0005},
      {4, 0x0005},   {5, 0x0005},   {6, 0x0005},  {7, 0x0305},  {8, 0x0305},
      {9, 0x0005},   {10, 0x0005},  {11, 0x0005}, {12, 0x0001}, {13, 0x0001},
      {14, 0},       {INT_MIN, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(GetIpsetFlags(c.cmd), c.want);
    auto req = newIpsetRequest(c.cmd);
    EXPECT_EQ(req->hdr.Flags, c.want | 0x0001);
    EXPECT_EQ(req->hdr.Type, static_cast<uint16_t>(c.cmd | 0x0600));
  }
}

// The whole request is 28 bytes, 0x1c: the 16-byte header, 4 bytes after it, and an attribute of
// length 5 padded to 8.
TEST(NewIpsetRequestTest, CommonBeginning) {
  auto req = newIpsetRequest(IPSET_CMD_PROTOCOL);
  req->hdr.Seq = 3;
  EXPECT_EQ(ToHex(req->Serialize()),
            Dump("1c 00 00 00 01 06 01 00 03 00 00 00 00 00 00 00 | 10 00 00 00 | "
                 "05 00 01 00 06 00 00 00"));
}

TEST(NewIpsetTestRequestTest, Bytes) {
  IPSetEntry with_mac = WithIP("c0 00 02 01");
  with_mac.MAC = Hex("00 11 22 33 44 55");
  IPSetEntry five_bytes = WithIP("c0 00 02 01 05");

  struct Case {
    const char* name;
    std::string set;
    IPSetEntry entry;
    uint32_t seq;
    std::string want;
  };
  const std::string kTestset =
      "10 00 00 00 | 05 00 01 00 06 00 00 00 | 0c 00 02 00 74 65 73 74 73 65 74 00 | ";
  // IPv4's length 0x38 = 56 is 16 + 4 + 8 + 12 for the common part plus 16 for the data: an outer
  // attribute of 16 holding one of 12 holding the 8-byte address attribute, with the nested bit
  // 0x8000 and byte-order bit 0x4000 in their types. A mapped address goes out as its last four
  // bytes, one that differs in its prefix stays 16 bytes, and a missing or 5-byte address leaves
  // the data attribute empty at 4 bytes.
  const Case kCases[] = {
      {"IPv4", "testset", WithIP("c0 00 02 01"), 1,
       "38 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset +
           "10 00 07 80 | 0c 00 01 80 | 08 00 01 40 | c0 00 02 01"},
      {"IPv4-mapped is sent as IPv4", "testset",
       WithIP("00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01"), 1,
       "38 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset +
           "10 00 07 80 | 0c 00 01 80 | 08 00 01 40 | c0 00 02 01"},
      {"IPv6", "testset6", WithIP("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 2,
       "48 00 00 00 0b 06 05 00 02 00 00 00 00 00 00 00 | 10 00 00 00 | "
       "05 00 01 00 06 00 00 00 | 0d 00 02 00 74 65 73 74 73 65 74 36 00 00 00 00 | "
       "1c 00 07 80 | 18 00 01 80 | 14 00 02 40 | "
       "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"},
      {"almost mapped stays IPv6", "testset",
       WithIP("00 00 00 00 00 00 00 00 00 01 ff ff c0 00 02 01"), 1,
       "44 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset +
           "1c 00 07 80 | 18 00 01 80 | 14 00 02 40 | "
           "00 00 00 00 00 00 00 00 00 01 ff ff c0 00 02 01"},
      {"no address", "testset", IPSetEntry{}, 1,
       "2c 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset + "04 00 07 80"},
      {"5-byte address", "testset", five_bytes, 1,
       "2c 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset + "04 00 07 80"},
      {"hardware address first", "testset", with_mac, 1,
       "48 00 00 00 0b 06 05 00 01 00 00 00 00 00 00 00 | " + kTestset +
           "20 00 07 80 | 10 00 11 80 | 0a 00 11 40 00 11 22 33 44 55 00 00 | "
           "0c 00 01 80 | 08 00 01 40 | c0 00 02 01"},
  };
  // The hardware address attribute comes before the address one: its 6 bytes make a length of 10,
  // padded to 12, inside a nested attribute of 16.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToHex(TestBytes(c.set, c.entry, c.seq)), Dump(c.want));
  }
}

// An empty hardware address that is set is still sent, as a 4-byte attribute with no value; offset
// 40 is 16 + 4 + 8 + 12, just past the name.
TEST(NewIpsetTestRequestTest, EmptyHardwareAddressIsSent) {
  IPSetEntry e;
  e.MAC = "";
  std::string bytes = TestBytes("testset", e, 1);
  EXPECT_EQ(ToHex(bytes.substr(40)), Dump("0c 00 07 80 | 08 00 11 80 | 04 00 11 40"));
}

TEST(NewIpsetRequestNameTest, NamesAreSentAsGiven) {
  struct Case {
    const char* name;
    std::string set;
    std::string want_attr;  // the set-name attribute, from offset 28
  };
  const std::string k31(31, 'a'), k32(32, 'a');
  const std::string k31hex = ToHex(k31), k32hex = ToHex(k32);
  // Names are copied as given with a NUL added: 31 bytes make 4 + 31 + 1 = 36, 0x24, already
  // aligned; 32 make 37, 0x25, padded by three; an inner NUL is kept, giving 4 + 3 + 1 = 8.
  const Case kCases[] = {
      {"empty", "", "05 00 02 00 00 00 00 00"},
      {"31 bytes: no pad", k31, "24 00 02 00 " + k31hex + " 00"},
      {"32 bytes: over the kernel's limit, sent all the same", k32,
       "25 00 02 00 " + k32hex + " 00 00 00 00"},
      {"inner NUL", std::string("a\0b", 3), "08 00 02 00 61 00 62 00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = newIpsetRequestName(IPSET_CMD_TEST, c.set);
    std::string bytes = req->Serialize();
    ASSERT_GE(bytes.size(), 28u);
    EXPECT_EQ(ToHex(bytes.substr(28)), Dump(c.want_attr));
    EXPECT_EQ(req->hdr.Len, bytes.size());
  }
}

// 70000 bytes cannot fit the 16-bit attribute length, so Check reports it and Serialize yields an
// empty string rather than partial bytes.
TEST(NewIpsetTestRequestTest, NameTooLongForAnAttributeIsRefused) {
  auto req = newIpsetTestRequest(std::string(70000, 'a'), WithIP("c0 00 02 01"));
  EXPECT_EQ(req->Check().text(), "netlink attribute too long");
  EXPECT_EQ(req->Serialize(), "");
}

TEST(IpsetReplyErrorTest, Codes) {
  struct Case {
    const char* code;  // the 4 bytes at the start of the reply's payload
    Error::Domain want_domain;
    int64_t want_code;
    std::string want_text;
  };
  // Codes arrive negated: ff ff ff ff is -1 and becomes errno 1; up to 4095 stays a system error,
  // while 4096 and above go to the ipset domain, with an errno fallback text where no name is
  // known, as for 4352.
  const Case kCases[] = {
      {"00 00 00 00", Error::Domain::kNone, 0, "<nil>"},
      {"ff ff ff ff", Error::Domain::kErrno, 1, "operation not permitted"},
      {"fe ff ff ff", Error::Domain::kErrno, 2, "no such file or directory"},
      {"01 f0 ff ff", Error::Domain::kErrno, 4095, "errno 4095"},
      {"00 f0 ff ff", Error::Domain::kIPSet, 4096, "private"},
      {"f9 ef ff ff", Error::Domain::kIPSet, 4103, "exist"},
      {"00 ef ff ff", Error::Domain::kIPSet, 4352, "errno 4352"},
      // A positive code negates to a negative number: still a system error.
      {"05 00 00 00", Error::Domain::kErrno, -5, "errno -5"},
      {"00 00 00 80", Error::Domain::kErrno, INT32_MIN, "errno -2147483648"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    std::string bytes = Hex(c.code);
    Error err = IpsetReplyError(static_cast<int32_t>(NativeUint32(bytes.data())));
    EXPECT_EQ(err.domain(), c.want_domain);
    EXPECT_EQ(err.code(), c.want_code);
    EXPECT_EQ(err.text(), c.want_text);
  }
}

TEST(IPSetErrorTest, Texts) {
  struct Case {
    uint64_t code;
    const char* want;
  };
  // Codes 4096 to 4114 have names; any other falls back to "errno N" with N printed signed, so
  // UINT64_MAX shows as -1, and IPSetError puts every code in the ipset domain.
  const Case kCases[] = {
      {4096, "private"},
      {4097, "invalid protocol"},
      {4098, "invalid type"},
      {4099, "max sets reached"},
      {4100, "busy"},
      {4101, "exist_setname2"},
      {4102, "type mismatch"},
      {4103, "exist"},
      {4104, "invalid cidr"},
      {4105, "invalid netmask"},
      {4106, "invalid family"},
      {4107, "timeout"},
      {4108, "referenced"},
      {4109, "invalid ipv4 address"},
      {4110, "invalid ipv6 address"},
      {4111, "invalid counter"},
      {4112, "invalid comment"},
      {4113, "invalid markmask"},
      {4114, "skbinfo"},
      {4115, "errno 4115"},
      {4095, "errno 4095"},
      {UINT64_MAX, "errno -1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IPSetErrorText(c.code), c.want);
    Error err = IPSetError(c.code);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.domain(), Error::Domain::kIPSet);
  }
}

}  // namespace
}  // namespace netroster

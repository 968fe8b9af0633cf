/*
 * Checks the bytes that request builders write: attributes with a 4-byte header and padding to
 * multiples of 4, and children nested inside their parent's length. It also covers the 16-byte
 * request header whose length Serialize fills in, the nfgenmsg header, small payload helpers,
 * host-order integer helpers and the protocol-number map. ExampleParent builds one nested
 * attribute that is checked alone and inside a request, so both levels agree.
 */
#include "netlink/netlink_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "netlink/l4_proto.h"
#include "netlink/netlink_conntrack.h"
#include "hex.h"

namespace netroster {
namespace {

// The parent of the worked example: type 0x8005, payload 0a 0b 0c, children
// 1 (06) and 2 ("abcdef").
std::unique_ptr<RtAttr> ExampleParent() {
  auto parent = NewRtAttr(0x8005, Hex("0a 0b 0c"));
  parent->AddChild(NewRtAttr(0x0001, Hex("06")));
  parent->AddChild(NewRtAttr(0x0002, "abcdef"));
  return parent;
}

TEST(RtAttrTest, LengthAndBytes) {
  struct Case {
    const char* name;
    std::unique_ptr<RtAttr> attr;
    int want_len;
    std::string want_bytes;
  };
  auto only_child = NewRtAttr(0x0003, "");
  only_child->AddChild(NewRtAttr(0x0004, Hex("06")));
  auto nested_ip = NewRtAttr(0x8001, "");
  nested_ip->AddChild(NewRtAttr(0x4001, Hex("c0 00 02 01")));
  auto payload_and_child = NewRtAttr(0x0005, Hex("aa bb cc"));
  payload_and_child->AddChild(NewRtAttr(0x0006, ""));
  auto chained = NewRtAttr(0x0007, "");
  chained->AddRtAttr(0x10008, Hex("01 02"));  // type keeps its low 16 bits

  // A parent's Len is its 4-byte header plus its payload and each child's Len, each rounded up to
  // a multiple of 4, while a childless attribute's Len leaves out its own padding. The worked
  // example is 4 + 4 (3 payload bytes) + 8 (child of 5) + 12 (child of 10) = 28.
  Case cases[] = {
      {"empty payload", NewRtAttr(0x0001, ""), 4, "04 00 01 00"},
      {"one-byte payload is padded, length is not", NewRtAttr(0x0001, Hex("06")), 5,
       "05 00 01 00 06 00 00 00"},
      {"six-byte payload", NewRtAttr(0x0002, "abcdef"), 10,
       "0a 00 02 00 61 62 63 64 65 66 00 00"},
      {"parent counts the padding of its child", std::move(only_child), 12,
       "0c 00 03 00 | 05 00 04 00 06 00 00 00"},
      {"nested address", std::move(nested_ip), 12, "0c 00 01 80 08 00 01 40 c0 00 02 01"},
      {"first child after a 3-byte payload starts at offset 8", std::move(payload_and_child), 12,
       "0c 00 05 00 aa bb cc 00 | 04 00 06 00"},
      {"AddRtAttr", std::move(chained), 12, "0c 00 07 00 | 06 00 08 00 01 02 00 00"},
      {"worked example", ExampleParent(), 28,
       "1c 00 05 80 | 0a 0b 0c 00 | 05 00 01 00 06 00 00 00 | "
       "0a 00 02 00 61 62 63 64 65 66 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attr->Len(), c.want_len);
    // In every case here Serialize pads to a multiple of 4 even where Len does not, so a length of
    // 5 gives 8 bytes.
    EXPECT_EQ(ToHex(c.attr->Serialize()), Dump(c.want_bytes));
  }
}

TEST(NetlinkRequestTest, WorkedExample) {
  auto req = NewNetlinkRequest(0x0010, 0x0004);
  EXPECT_EQ(req->hdr.Len, 16u);
  EXPECT_EQ(req->hdr.Type, 0x0010);
  // The given flags 0x0004 come back with the bit 0x0001 added.
  EXPECT_EQ(req->hdr.Flags, 0x0005);
  EXPECT_EQ(req->hdr.Pid, 0u);
  req->hdr.Seq = 7;
  req->AddData(std::make_unique<Nfgenmsg>(2, 0, 0)).AddData(ExampleParent());

  // The 48 bytes are the 16-byte header, 4 bytes of nfgenmsg and the 28-byte attribute. Serialize
  // writes that total into hdr.Len, so calling it again changes nothing.
  const std::string want =
      "30 00 00 00 10 00 05 00 07 00 00 00 00 00 00 00 | 02 00 00 00 | "
      "1c 00 05 80 0a 0b 0c 00 05 00 01 00 06 00 00 00 0a 00 02 00 61 62 63 64 65 66 00 00";
  EXPECT_EQ(ToHex(req->Serialize()), Dump(want));
  EXPECT_EQ(req->hdr.Len, 48u);
  // A second call gives the same bytes.
  EXPECT_EQ(ToHex(req->Serialize()), Dump(want));
  EXPECT_EQ(req->hdr.Len, 48u);
}

TEST(NetlinkRequestTest, HeaderFieldsAndRawTail) {
  auto empty = NewNetlinkRequest(0x1234560B, 0x10000);  // only the low 16 bits count
  empty->hdr.Seq = 0x01020304;
  // The type keeps 0x560B, written 0b 56. The flags 0x10000 keep nothing but gain the 0x0001 bit,
  // written 01 00.
  EXPECT_EQ(ToHex(empty->Serialize()), Dump("10 00 00 00 0b 56 01 00 04 03 02 01 00 00 00 00"));
  EXPECT_EQ(empty->hdr.Len, 16u);

  auto tail = NewNetlinkRequest(1, 0);
  tail->hdr.Seq = 1;
  tail->AddData(std::make_unique<Nfgenmsg>(16, 0, 0)).AddRawData(Hex("aa bb")).AddRawData(Hex("cc"));
  // Raw data goes in unpadded: 16 + 4 + 3 = 23, which is also the value of the length field.
  EXPECT_EQ(ToHex(tail->Serialize()),
            Dump("17 00 00 00 01 00 01 00 01 00 00 00 00 00 00 00 | 10 00 00 00 | aa bb cc"));
  EXPECT_EQ(tail->hdr.Len, 23u);
}

TEST(NetlinkRequestTest, AttributeTooLongIsRefused) {
  // 65531 payload bytes make the largest length a 16-bit field holds.
  auto fits = NewNetlinkRequest(1, 0);
  // Len is 4 + 65531 = 65535, and Serialize pads it to 65536, giving 16 + 65536 bytes.
  fits->AddData(NewRtAttr(1, std::string(65531, 'x')));
  EXPECT_FALSE(fits->Check());
  std::string bytes = fits->Serialize();
  ASSERT_EQ(bytes.size(), 16u + 65536u);
  EXPECT_EQ(ToHex(bytes.substr(16, 4)), Dump("ff ff 01 00"));

  struct Case {
    const char* name;
    std::unique_ptr<RtAttr> attr;
  };
  auto parent = NewRtAttr(0x8001, "");
  parent->AddChild(NewRtAttr(1, std::string(65531, 'x')));  // fits alone, not with a parent
  // Each case pushes some length past 65535: the attribute itself at 65536, a parent of 4 + 65536
  // built from a child that fits alone, or a payload that is itself a serialized over-long
  // attribute.
  Case cases[] = {
      {"one byte too many", NewRtAttr(1, std::string(65532, 'x'))},
      {"child pushes parent over", std::move(parent)},
      {"carried as the payload of another", NewRtAttr(0x8001, NewRtAttr(1, std::string(65532, 'x'))->Serialize())},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = NewNetlinkRequest(1, 0);
    req->AddData(std::move(c.attr));
    EXPECT_EQ(req->Check().text(), "netlink attribute too long");
    EXPECT_EQ(req->Serialize(), "");  // no bytes with a truncated length field
    // A refused request also leaves hdr.Len at the bare header size.
    EXPECT_EQ(req->hdr.Len, 16u);
  }
}

TEST(NfgenmsgTest, ResourceIdInNetworkOrder) {
  EXPECT_EQ(Nfgenmsg(16, 0, 0).Len(), 4);
  EXPECT_EQ(ToHex(Nfgenmsg(16, 0, 0).Serialize()), Dump("10 00 00 00"));
  // The first two arguments are written as single bytes, and the third is written high byte first.
  EXPECT_EQ(ToHex(Nfgenmsg(2, 1, 0x0102).Serialize()), Dump("02 01 01 02"));
}

TEST(PayloadHelpersTest, Bytes) {
  EXPECT_EQ(ToHex(Uint8Attr(6)), Dump("06"));
  EXPECT_EQ(ToHex(ZeroTerminated("")), Dump("00"));
  // Embedded zero bytes are kept, and one more is appended.
  EXPECT_EQ(ToHex(ZeroTerminated(std::string("a\0b", 3))), Dump("61 00 62 00"));
  // rtaAlignOf rounds up to a multiple of 4 and leaves 0 and exact multiples unchanged.
  EXPECT_EQ(rtaAlignOf(0), 0);
  EXPECT_EQ(rtaAlignOf(5), 8);
  EXPECT_EQ(rtaAlignOf(8), 8);
}

TEST(NativeEndianTest, HostOrder) {
  uint16_t probe = 0x0102;
  // 0x0102 stored in memory begins with 0x01 only on a big-endian host.
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  EXPECT_EQ(NativeEndian(), first == 0x01 ? ByteOrder::kBig : ByteOrder::kLittle);
  char buf[4];
  // The put and read helpers round-trip values that have their top bit set.
  PutNativeUint32(buf, 0xf9efffff);
  EXPECT_EQ(NativeUint32(buf), 0xf9efffffu);
  PutNativeUint16(buf, 0x8007);
  EXPECT_EQ(NativeUint16(buf), 0x8007);
}

TEST(L4ProtoMapTest, Entries) {
  EXPECT_EQ(L4ProtoMap, (std::map<uint8_t, std::string>{{6, "tcp"}, {17, "udp"}}));
}

}  // namespace
}  // namespace netroster

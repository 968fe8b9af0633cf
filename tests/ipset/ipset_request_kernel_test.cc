// TEST requests against the kernel's ipset, over the synchronous exchange.
// The binary runs in a private network namespace (netns.h); the fixture
// makes its own sets there with the ipset command.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "ipset/ipset_request.h"
#include "netlink/netlink_exec.h"
#include "netlink/netlink_socket.h"
#include "hex.h"
#include "netns.h"

namespace netroster {
namespace {

// Each command runs with " -exist" appended, so a set or entry left from an earlier run does not
// make the setup fail.
const char* const kSetup[] = {
    "ipset create nr_req4 hash:ip family inet",
    "ipset add nr_req4 192.0.2.1",
    "ipset create nr_req6 hash:ip family inet6",
    "ipset add nr_req6 2001:db8::1",
};

class IpsetKernelTest : public ::testing::Test {
 protected:
  // The namespace check comes before any ipset command, and every command must exit with status
  // zero.
  void SetUp() override {
    NETROSTER_REQUIRE(OwnNetns());
    // A missing ipset command fails the test: it must never skip.
    for (const char* cmd : kSetup) {
      ASSERT_EQ(std::system((std::string(cmd) + " -exist").c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    if (!OwnNetns()) return;  // never the host's sets
    // Error output of each destroy is discarded, so a set that setup never made adds nothing to
    // the log.
    RunCleanup("ipset destroy nr_req4 2>/dev/null");
    RunCleanup("ipset destroy nr_req6 2>/dev/null");
  }
};

// Builds an entry that carries only the address bytes, given as hex; every other field keeps its
// default.
IPSetEntry WithIP(const char* hex) {
  IPSetEntry e;
  e.IP = Hex(hex);
  return e;
}

// Each Other address differs from its member only in the last byte; the mapped forms end in the
// same four bytes as the IPv4 ones, and nr_req4 is expected to answer them as IPv4.
constexpr const char* kV4Member = "c0 00 02 01";
constexpr const char* kV4Other = "c0 00 02 02";
constexpr const char* kMappedMember = "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 01";
constexpr const char* kMappedOther = "00 00 00 00 00 00 00 00 00 00 ff ff c0 00 02 02";
constexpr const char* kV6Member = "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01";
constexpr const char* kV6Other = "20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02";

TEST_F(IpsetKernelTest, TestOverPrivateSocket) {
  struct Case {
    const char* name;
    const char* set;
    const char* ip;
    int want_errnum;  // 0 = acknowledged
  };
  const Case kCases[] = {
      {"IPv4 member", "nr_req4", kV4Member, 0},
      {"IPv4 non-member", "nr_req4", kV4Other, static_cast<int>(IPSET_ERR_EXIST)},
      {"IPv4 missing set", "nr_none4", kV4Member, ENOENT},
      {"IPv4-mapped member", "nr_req4", kMappedMember, 0},
      {"IPv4-mapped non-member", "nr_req4", kMappedOther, static_cast<int>(IPSET_ERR_EXIST)},
      {"IPv6 member", "nr_req6", kV6Member, 0},
      {"IPv6 non-member", "nr_req6", kV6Other, static_cast<int>(IPSET_ERR_EXIST)},
      {"IPv6 missing set", "nr_none6", kV6Member, ENOENT},
  };
  // With no socket handle set, each request executes on its own; a TEST answer carries no payload,
  // so payloads stay empty in every case, and a missing set shows as ENOENT rather than an ipset
  // code.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto req = newIpsetTestRequest(c.set, WithIP(c.ip));
    auto [payloads, err] = req->Execute(kNetlinkNetfilter, 0);
    EXPECT_EQ(err.errnum(), c.want_errnum) << err.text();
    EXPECT_TRUE(payloads.empty());
  }
}

TEST_F(IpsetKernelTest, TestOverSharedSocket) {
  auto [sock, err] = GetNetlinkSocket(kNetlinkNetfilter);
  ASSERT_FALSE(err) << err.text();
  auto [pid, pid_err] = sock->GetPid();
  ASSERT_FALSE(pid_err) << pid_err.text();
  EXPECT_NE(pid, 0u);

  // The handle supplies the sequence numbers: Execute takes the next one, so 41 becomes 42 in both
  // the header and the handle, and the next request gets 43.
  auto handle = std::make_shared<SocketHandle>();
  handle->Seq = 41;
  handle->Socket = std::move(sock);

  auto member = newIpsetTestRequest("nr_req4", WithIP(kV4Member));
  member->Sockets[kNetlinkNetfilter] = handle;
  EXPECT_FALSE(member->Execute(kNetlinkNetfilter, 0).second);
  EXPECT_EQ(member->hdr.Seq, 42u);
  EXPECT_EQ(handle->Seq.load(), 42u);

  auto other = newIpsetTestRequest("nr_req6", WithIP(kV6Other));
  other->Sockets[kNetlinkNetfilter] = handle;
  // A non-member answers with code 4103, the same value the private-socket case expects as
  // IPSET_ERR_EXIST.
  EXPECT_TRUE(other->Execute(kNetlinkNetfilter, 0).second.IsErrno(4103));
  EXPECT_EQ(other->hdr.Seq, 43u);

  // Once the handle is closed, Execute reports the socket's own send error text.
  handle->Close();
  auto closed = newIpsetTestRequest("nr_req4", WithIP(kV4Member));
  closed->Sockets[kNetlinkNetfilter] = handle;
  EXPECT_EQ(closed->Execute(kNetlinkNetfilter, 0).second.text(), "Send called on a closed socket");
}

TEST_F(IpsetKernelTest, HandleWithoutSocketNumbersAndUsesPrivateSocket) {
  // A handle without a socket still numbers the request, 9 then 10, while the exchange itself
  // succeeds.
  auto handle = std::make_shared<SocketHandle>();
  handle->Seq = 9;
  auto req = newIpsetTestRequest("nr_req6", WithIP(kV6Member));
  req->Sockets[kNetlinkNetfilter] = handle;
  auto [payloads, err] = req->Execute(kNetlinkNetfilter, 0);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(req->hdr.Seq, 10u);
  EXPECT_EQ(handle->Seq.load(), 10u);
}

}  // namespace
}  // namespace netroster

// Netlink socket: one datagram socket bound to one netlink protocol.
#ifndef NETROSTER_NETLINK_NETLINK_SOCKET_H_
#define NETROSTER_NETLINK_NETLINK_SOCKET_H_

#include <linux/netlink.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "netlink/netlink_request.h"

namespace netroster {

// The netlink protocol of the kernel's netfilter subsystems.
constexpr int kNetlinkNetfilter = 12;
// Size of the area one datagram is received into.
constexpr size_t kReceiveAreaLen = 65536;

// One received netlink message.
struct NetlinkMessage {
  NlMsghdr Header;
  std::string_view Data;  // payload: offset 16 up to Header.Len
};

// One received datagram. msgs refer into *bytes, which lives as long as any
// copy of the datagram.
struct NetlinkDatagram {
  std::shared_ptr<const std::string> bytes;
  std::vector<NetlinkMessage> msgs;
  sockaddr_nl from{};  // the sender's address
};

// What Receive returns on a closed socket: one value, known by Is.
const Error& ErrReceiveClosed();

// The error of a datagram whose sender is not the kernel (port id 0).
Error WrongSenderError(uint32_t portid);

// Splits a datagram into its messages; their payloads refer into datagram.
// A message whose Len is below 16, or whose aligned Len passes the end,
// fails the whole datagram with EINVAL. Fewer than 16 trailing bytes are
// ignored.
std::pair<std::vector<NetlinkMessage>, Error> ParseNetlinkMessages(std::string_view datagram);
// The same into *msgs, which it empties first (its storage is reused).
Error ParseNetlinkMessagesInto(std::string_view datagram, std::vector<NetlinkMessage>* msgs);

// A netlink datagram socket. Send, Receive and GetPid may run on different
// threads at once (one reader, any number of senders); Close only when no
// other thread uses the socket. A signal never makes a call fail.
class NetlinkSocket {
 public:
  explicit NetlinkSocket(int fd);
  ~NetlinkSocket();  // closes the descriptor if still open
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Serializes the request and sends it to the kernel as one datagram.
  Error Send(NetlinkRequest& req);
  // Blocks for one datagram and splits it into messages.
  std::pair<NetlinkDatagram, Error> Receive();
  // Receives one datagram into area (kReceiveAreaLen bytes) and splits it
  // into *msgs, whose payloads refer into area. With dontwait an empty queue
  // fails at once with EAGAIN. Errors as Receive.
  Error ReceiveInto(char* area, bool dontwait, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from);
  // The port id the kernel assigned at bind.
  std::pair<uint32_t, Error> GetPid();
  // Closes the descriptor; later calls fail, a second Close does nothing.
  void Close();
  // The descriptor, -1 once closed.
  int GetFd() const;
  // SO_SNDTIMEO and SO_RCVTIMEO.
  Error SetSendTimeout(const timeval& tv);
  Error SetReceiveTimeout(const timeval& tv);

  // The socket's lock, for callers running a whole exchange; no operation
  // here takes it.
  void Lock() NETROSTER_ACQUIRE(mu_);
  void Unlock() NETROSTER_RELEASE(mu_);

 private:
  std::atomic<int> fd_;  // atomic load per call; Close swaps in -1
  const sockaddr_nl lsa_;  // bound address and destination: the kernel; never changes
  Mutex mu_;  // taken only by callers through Lock/Unlock
};

// Opens and binds a netlink socket of the protocol (SOCK_RAW, close-on-exec).
std::pair<std::unique_ptr<NetlinkSocket>, Error> GetNetlinkSocket(int protocol);

}  // namespace netroster

#endif  // NETROSTER_NETLINK_NETLINK_SOCKET_H_

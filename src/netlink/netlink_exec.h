// Synchronous netlink exchange; the daemon itself does not call it.
// Sends one request and collects its replies in the calling thread
// (NetlinkRequest::Execute).
#ifndef NETROSTER_NETLINK_NETLINK_EXEC_H_
#define NETROSTER_NETLINK_NETLINK_EXEC_H_

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "netlink/netlink_request.h"
#include "netlink/netlink_socket.h"

namespace netroster {

// Send and receive time-out of a private exchange socket: 60 s.
inline constexpr timeval SocketTimeoutTv{60, 0};

// A shared netlink socket with its own sequence counter. Exchanges through
// it run one after another under the socket's lock.
class SocketHandle {
 public:
  std::atomic<uint32_t> Seq{0};  // last number handed out; one fetch_add per exchange
  std::shared_ptr<NetlinkSocket> Socket;  // may be absent; set before sharing

  // Closes the socket, if any; the handle keeps it, so later exchanges fail
  // in Send.
  void Close();
};

// The reply loop of one exchange, fed one received datagram at a time.
class ReplyCollector {
 public:
  // seq: the request's number; own_pid: the socket's port id; res_type: the
  // wanted data type (0 = any); shared: other exchanges' replies may arrive
  // and are skipped instead of failing the exchange.
  ReplyCollector(uint32_t seq, uint32_t own_pid, uint16_t res_type, bool shared)
      : seq_(seq), own_pid_(own_pid), res_type_(res_type), shared_(shared) {}

  // Handles one datagram; true when the exchange has ended, with its
  // outcome in payloads() and error().
  bool Feed(const NetlinkDatagram& d);

  const std::vector<std::string>& payloads() const { return payloads_; }
  const Error& error() const { return err_; }

 private:
  bool Fail(Error err);

  const uint32_t seq_;
  const uint32_t own_pid_;
  const uint16_t res_type_;
  const bool shared_;
  std::vector<std::string> payloads_;
  Error err_;
};

}  // namespace netroster

#endif  // NETROSTER_NETLINK_NETLINK_EXEC_H_

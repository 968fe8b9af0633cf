// One running instance of the service: its configuration, the six lists of
// kernel sets it classifies addresses against, and its shared ipset socket.
#ifndef NETROSTER_SERVICE_DAEMON_H_
#define NETROSTER_SERVICE_DAEMON_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "ipset/ipset_socket.h"
#include "protocol/message.h"
#include "service/config.h"
#include "service/ipset_proto.h"

namespace netroster {

// The largest payload that a frame's 2-byte length can announce.
inline constexpr size_t kMaxAnswerPayload = 65535;

class Daemon {
 public:
  // ---- Classification (classify.cc) ----

  // The configured set names as IPSetProto entries, in order; malformed
  // names and empty set names are left out. Reads nothing of the Daemon.
  std::vector<IPSetProto> GetSetsProto(const std::vector<std::string>& names) const;

  // Classifies the request's address and returns the framed Response: two
  // bytes of big-endian length, then the encoded Response. The lists are
  // tested in the order white, remote proxy, black, ignore, gray, splash,
  // through one batch of `factory`; the first list holding the address gives
  // the class. A text that is no address is echoed with IP_NOT_FOUND and
  // tests nothing.
  //
  // Error: only when the encoded Response exceeds 65535 bytes (an address
  // text of 65530 bytes), whose length no frame can carry. The frame is then
  // empty and the error reads "response too long: N bytes"; the connection
  // must send nothing for it and end, logging the error as it would a failed
  // write.
  std::pair<std::string, Error> ProcessClientRequest(api::Request req);

  // True when a set of the list whose family is `family` holds the 16-byte
  // address. An empty list is false at once. Otherwise one TEST per set of
  // that family is added and the batch executed; a failed execution is false
  // and leaves the batch as it is, a list without a hit is false and resets
  // the batch, a hit is true and leaves the batch untouched.
  bool ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                         const std::array<uint8_t, 16>& ip, uint8_t family);

  // ---- State ----
  // Written by Start before the accept thread starts, only read afterwards,
  // so connection threads read them without a lock.

  std::shared_ptr<const Config> cfg;
  // Declared in the order Start fills them; tested in another (above).
  std::vector<IPSetProto> WhiteListIPSet;
  std::vector<IPSetProto> RemoteProxyListIPSet;
  std::vector<IPSetProto> IgnoreListIPSet;
  std::vector<IPSetProto> BlackListIPSet;
  std::vector<IPSetProto> GrayListIPSet;
  std::vector<IPSetProto> SplashIPSet;
  // The shared ipset socket; guarded by its own lock.
  std::unique_ptr<IPSetSocketFactory> factory;

  // ---- Service: Start, Serve, the connection registry and the request id ----
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_DAEMON_H_

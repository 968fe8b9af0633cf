// One running instance of the service: its configuration and the pieces that
// serve it (the classifier, the acceptor, the connection session), wired by
// Start. Every other operation is a thin entry over one piece.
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
#include "service/acceptor.h"
#include "service/classifier.h"
#include "service/config.h"
#include "service/conn_session.h"
#include "service/ipset_proto.h"
#include "service/unix_conn.h"

namespace netroster {

// Lifetime: Serve leaves detached threads (the acceptor's) that use the
// instance until the process ends; nothing stops them. An instance that has
// served is therefore never destroyed: main keeps every instance for the
// life of the process and ends with _Exit.
class Daemon {
 public:
  // Serves one connection until it ends; never closes it.
  using ConnHandler = Acceptor::ConnHandler;

  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Brings the instance up: opens its ipset socket, converts the lists, sets
  // the umask to 0 and serves config->Socket. Errors: the ipset socket's
  // unchanged, or "listen: CAUSE".
  Error Start(std::shared_ptr<const Config> config);

  // The acceptor's Serve: the socket file at address and its accept thread.
  Error Serve(const std::string& network, const std::string& address, const std::string& group_name,
              ConnHandler handler);

  // The acceptor's accept thread.
  void ServeListener(UnixListener* listener, ConnHandler handler);

  // The connection handler: the session answers every frame.
  void ProcessClientConn(UnixConn& conn);

  // The classifier's entries.
  std::pair<std::string, Error> ProcessClientRequest(api::Request req);
  bool ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                         const std::array<uint8_t, 16>& ip, uint8_t family);
  std::vector<IPSetProto> GetSetsProto(const std::vector<std::string>& names) const;

  // The session's next request id: 1 first, wrapping after 4294967295 to 0.
  uint64_t RequestId();

  // Does nothing: an instance is never stopped (daemon_stop.cc; the daemon
  // itself does not call it).
  void Stop();

 private:
  // Written by Start before the accept thread starts, only read afterwards.
  std::shared_ptr<const Config> cfg;
  Classifier classifier_;  // the lists and the ipset socket
  Acceptor acceptor_;      // listeners, connection threads and their registry
  ConnSession session_{classifier_};  // the connection loop and the request ids
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_DAEMON_H_

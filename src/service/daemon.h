// One running instance of the service: its configuration, the six lists of
// kernel sets it classifies addresses against, and its shared ipset socket.
#ifndef NETROSTER_SERVICE_DAEMON_H_
#define NETROSTER_SERVICE_DAEMON_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/mutex.h"
#include "common/wait_group.h"
#include "ipset/ipset_socket.h"
#include "protocol/message.h"
#include "service/config.h"
#include "service/ipset_proto.h"
#include "service/unix_conn.h"

namespace netroster {

// Lifetime: Serve leaves detached threads (the accept thread, one thread per
// connection) that use the instance until the process ends; nothing stops
// them. An instance that has served is therefore never destroyed: main keeps
// every instance for the life of the process and ends with _Exit. Whoever
// destroys one first closes its listeners and waits for acceptRoutineWait,
// then connRoutinesWait.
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
  // the batch, a hit is true and leaves the batch untouched. A TEST that
  // cannot be encoded (a set name too long) is not added: it is that set's
  // miss alone.
  bool ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                         const std::array<uint8_t, 16>& ip, uint8_t family);

  // Failures that count as a miss without the kernel's word are written as
  // error records "classify: CAUSE" with the fields "error", "list" (the
  // list's configuration key), "set" for one set's failure, and
  // "suppressed": at most one record a second for each kind, carrying the
  // number left out since the one before. A failed execution is written
  // once per request (the lists after it fail with the error the batch
  // keeps); a TEST answered "exist" (not in the set) or "no such file or
  // directory" (no such set) is no failure. The answers stay as they are.
  // Kinds: a deadline that passed, another failed execution (send or
  // receive), one set's TEST answered with an error or not encodable.
  enum FailureKind { kFailTimeout, kFailExecution, kFailSet, kFailKinds };
  std::array<LogLimiter, kFailKinds> failureLimits;  // lock-free
  // The limits' clock; a test may set its own before the first request.
  std::function<LogLimiter::Clock::time_point()> failureClock = [] { return LogLimiter::Clock::now(); };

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
  // (daemon.cc; the connection handler in client.cc)

  // Serves one connection until it ends; never closes it.
  using ConnHandler = std::function<void(UnixConn&)>;

  // Brings the instance up: opens its ipset socket, converts the lists, sets
  // the umask to 0 and serves config->Socket. Errors: the ipset socket's
  // unchanged, or "listen: CAUSE".
  Error Start(std::shared_ptr<const Config> config) NETROSTER_EXCLUDES(connListLock);

  // Makes the socket file at address (owned by the process's user and the
  // group named group_name, mode 0777; a missing directory made with 0770)
  // and starts the accept thread. The socket is made under a temporary name
  // beside address and renamed over whatever lies there, so that address
  // never lacks a listening socket. Only the network "unix" is served.
  Error Serve(const std::string& network, const std::string& address, const std::string& group_name,
              ConnHandler handler);

  // The accept thread: one thread per accepted connection, which runs the
  // handler, then removes and closes the connection. Pauses and goes on
  // after transient errors (out of descriptors or memory); ends when the
  // listener is gone.
  void ServeListener(UnixListener* listener, ConnHandler handler) NETROSTER_EXCLUDES(connListLock);

  // The connection handler: answers every frame of the connection.
  void ProcessClientConn(UnixConn& conn);

  // The next request id: 1 first, wrapping after 4294967295 to 0.
  uint64_t RequestId();

  // Does nothing: an instance is never stopped (daemon_stop.cc; the daemon
  // itself does not call it).
  void Stop();

  WaitGroup acceptRoutineWait;  // running accept threads; nothing waits on it
  // Every listener of this instance; written by the starting thread only.
  std::vector<std::unique_ptr<UnixListener>> acceptList;
  WaitGroup connRoutinesWait;  // running connection threads; nothing waits on it
  // Guards connList only; taken with no other lock of the system held.
  Mutex connListLock;
  std::unordered_map<UnixConn*, std::unique_ptr<UnixConn>> connList NETROSTER_GUARDED_BY(connListLock);
  std::atomic<uint32_t> requestId{0};  // lock-free: one fetch_add per request

 private:
  // Removes the connection from connList and closes it.
  void EndConn(UnixConn* conn) NETROSTER_EXCLUDES(connListLock);
  // ProcessIPSetCheck for the list named `name` in failure records; *failed
  // tells whether an execution of this request failed before, and is set by
  // one that fails.
  bool CheckList(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list, const char* name,
                 const std::array<uint8_t, 16>& ip, uint8_t family, bool* failed);
  // True when a failure record of this kind may be written now, with the
  // number left out before it in *left_out; false counts it as left out.
  bool FailureRecordDue(FailureKind kind, uint64_t* left_out);
  // Writes the failure record "classify: CAUSE" with the fields.
  static void WriteFailure(const Error& err, uint64_t left_out, LogFields fields);
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_DAEMON_H_

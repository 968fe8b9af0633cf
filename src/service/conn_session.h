// The connection session: serves one client connection after another, each
// on its caller's thread: frames in, the classifier's answers out.
//
// Threads: the starting thread (SetRequestTimeout), then every connection
// thread at once (ProcessClientConn, RequestId).
// Guards: nothing is locked here. The request timeout is set before the
// first connection and only read afterwards; the request counter is an
// atomic. A connection and everything read from it belong to its thread.
#ifndef NETROSTER_SERVICE_CONN_SESSION_H_
#define NETROSTER_SERVICE_CONN_SESSION_H_

#include <atomic>
#include <cstdint>

#include "service/classifier.h"
#include "service/unix_conn.h"

namespace netroster {

class ConnSession {
 public:
  // Answers with `classifier`, which must outlive the session.
  explicit ConnSession(Classifier& classifier) : classifier_(classifier) {}

  // The combined read/write deadline of connections, in milliseconds from
  // the connection's start and from before each answer; 0 or below: none.
  void SetRequestTimeout(int64_t ms) { requestTimeout_ = ms; }

  // Answers every frame of the connection, one after another, until the
  // stream ends or anything fails; never closes the connection. Failures are
  // logged as "parse request: ", "connection serve: " and "read: " records;
  // a "parse request" record shows at most the payload's first 256 bytes.
  void ProcessClientConn(UnixConn& conn);

  // The next request id: 1 first, wrapping after 4294967295 to 0.
  uint64_t RequestId();

  // Makes the last id handed out `last`. For tests.
  void SetRequestIdForTest(uint32_t last) { requestId = last; }

 private:
  Classifier& classifier_;
  int64_t requestTimeout_ = 0;
  std::atomic<uint32_t> requestId{0};  // lock-free: one fetch_add per request
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_CONN_SESSION_H_

// The acceptor: the listeners of one instance, the accept thread of each, one
// thread per accepted connection and the registry of open connections.
//
// Threads: the starting thread (Serve); one accept thread per listener
// (ServeListener); one thread per connection, which runs the handler and
// then EndConn.
// Guards: connListLock guards connList and is taken with no other lock of the
// system held. acceptList is written by the starting thread only, before the
// accept thread starts. The wait groups guard themselves.
// Lifetime: the accept and connection threads are detached and use the
// acceptor until the process ends; nothing stops them. An acceptor that has
// served is therefore never destroyed; whoever destroys one first closes its
// listeners and waits for acceptRoutineWait, then connRoutinesWait.
#ifndef NETROSTER_SERVICE_ACCEPTOR_H_
#define NETROSTER_SERVICE_ACCEPTOR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/wait_group.h"
#include "service/unix_conn.h"

namespace netroster {

class Acceptor {
 public:
  // Serves one connection until it ends; never closes it.
  using ConnHandler = std::function<void(UnixConn&)>;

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

  // What only tests reach; the service never calls it.
  class TestPeer;
  TestPeer ForTest();

 private:
  // Removes the connection from connList and closes it.
  void EndConn(UnixConn* conn) NETROSTER_EXCLUDES(connListLock);

  WaitGroup acceptRoutineWait;  // running accept threads; nothing waits on it
  // Every listener of this instance.
  std::vector<std::unique_ptr<UnixListener>> acceptList;
  WaitGroup connRoutinesWait;  // running connection threads; nothing waits on it
  Mutex connListLock;
  std::unordered_map<UnixConn*, std::unique_ptr<UnixConn>> connList NETROSTER_GUARDED_BY(connListLock);
};

// The acceptor's state as tests see it, to end its threads and watch its
// registry.
class Acceptor::TestPeer {
 public:
  explicit TestPeer(Acceptor& a) : a_(a) {}
  std::vector<std::unique_ptr<UnixListener>>& acceptList() { return a_.acceptList; }
  WaitGroup& acceptRoutineWait() { return a_.acceptRoutineWait; }
  WaitGroup& connRoutinesWait() { return a_.connRoutinesWait; }
  // The number of connections in connList.
  size_t Connections() {
    MutexLock lock(a_.connListLock);
    return a_.connList.size();
  }

 private:
  Acceptor& a_;
};

inline Acceptor::TestPeer Acceptor::ForTest() { return TestPeer(*this); }

}  // namespace netroster

#endif  // NETROSTER_SERVICE_ACCEPTOR_H_

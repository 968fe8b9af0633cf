// The accept loop and one thread per connection.
#include "service/acceptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "service/socket_file.h"

namespace netroster {

namespace {

// Accept errors after which the listener still works: out of descriptors or
// memory, or a connection that went away before it was taken.
bool TransientAcceptError(const Error& err) {
  // Only these errno values let the accept loop pause and retry; any other ends it.
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EPERM}) {
    if (err.IsErrno(e)) return true;
  }
  return false;
}

}  // namespace

Error Acceptor::Serve(const std::string& network, const std::string& address, const std::string& group_name,
                      ConnHandler handler) {
  auto [listener, lerr] = ListenSocketFile(network, address, group_name);
  if (lerr) return lerr;

  // The raw pointer is taken before the move; acceptList then keeps the listener alive for the
  // detached thread.
  UnixListener* l = listener.get();
  acceptList.push_back(std::move(listener));
  // Counted before the thread exists; if creating the thread throws, the Done below balances this
  // Add.
  acceptRoutineWait.Add(1);
  try {
    std::thread([this, l, handler = std::move(handler)] { ServeListener(l, handler); }).detach();
  } catch (const std::system_error& e) {
    acceptRoutineWait.Done();
    return Error::Errno(e.code().value()).Prefix("accept thread");
  }
  return Error();
}

void Acceptor::ServeListener(UnixListener* listener, ConnHandler handler) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  constexpr auto kLongestPause = std::chrono::seconds(1);
  // The backoff after transient errors doubles from 5 ms (5, 10, 20, ... 640) and is then capped
  // at 1000 ms; a successful accept resets it.
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    auto [conn, err] = listener->Accept();
    if (err) {
      if (shouldLogError(err)) LogError("accept: " + err.text(), {{"error", err}});
      if (!TransientAcceptError(err)) break;  // the listener itself is gone
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;

    UnixConn* c = conn.get();
    {
      MutexLock lock(connListLock);
      // Registered before its thread starts, so EndConn always finds the entry; until then,
      // connList owns the connection.
      connList.emplace(c, std::move(conn));
    }
    connRoutinesWait.Add(1);
    try {
      std::thread([this, c, handler] {
        handler(*c);
        EndConn(c);
      }).detach();
    } catch (const std::system_error& e) {
      const Error terr = Error::Errno(e.code().value()).Prefix("connection thread");
      LogError("accept: " + terr.text(), {{"error", terr}});
      // EndConn closes and unregisters the connection and calls Done, which balances the Add above
      // even though no thread ran.
      EndConn(c);
      // Sleeps for the current pause, which is not doubled here, to slow accepting while threads
      // cannot be made.
      std::this_thread::sleep_for(pause);
    }
  }
  acceptRoutineWait.Done();
}

void Acceptor::EndConn(UnixConn* c) {
  {
    MutexLock lock(connListLock);
    auto it = connList.find(c);
    if (it != connList.end()) {
      // A close error is only logged; the entry is erased either way, which destroys the
      // connection.
      if (Error err = it->second->Close()) LogError("connection close: " + err.text(), {{"error", err}});
      connList.erase(it);
    }
  }
  connRoutinesWait.Done();
}

}  // namespace netroster

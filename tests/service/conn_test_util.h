// Helpers of the connection tests: connected pairs and clients.
#ifndef NETROSTER_TESTS_SERVICE_CONN_TEST_UTIL_H_
#define NETROSTER_TESTS_SERVICE_CONN_TEST_UTIL_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "hex.h"
#include "service/unix_conn.h"

namespace netroster {

// A connection named by path and the raw descriptor of its peer.
struct ConnPair {
  std::unique_ptr<UnixConn> conn;
  int peer = -1;
  ~ConnPair() {
    if (peer >= 0) ::close(peer);
  }
};

inline std::unique_ptr<ConnPair> MakeConnPair(const std::string& path = "/run/test.sock") {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto p = std::make_unique<ConnPair>();
  p->conn = std::make_unique<UnixConn>(fds[0], path);
  p->peer = fds[1];
  return p;
}

// A client descriptor connected to the Unix socket at path, or -1.
inline int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_SERVICE_CONN_TEST_UTIL_H_

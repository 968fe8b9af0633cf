// The socket file of the service.
//
// Placement: the directory of the socket is one that no user but root, the
// process's user and the configured group may write into; a new socket is
// bound inside a private directory (mode 0700, named
// ".netroster.PID.RANDOM") in that directory, given its owner there and
// renamed over the path, so that no other user can reach the socket file
// under any name before it is in place. A private directory or temporary
// socket whose process no longer runs (a start killed half-way) is removed
// by the next start in the same directory.
#ifndef NETROSTER_SERVICE_SOCKET_FILE_H_
#define NETROSTER_SERVICE_SOCKET_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "service/unix_conn.h"

namespace netroster {

// A listening socket at address, owned by the process's user and the group
// named group_name, mode 0777 under the umask 0 (a missing directory made
// with 0770, the socket's own given that owner and group). Whatever lies at
// address is replaced by one rename, so that address never lacks a
// listening socket; a non-empty directory there stays and fails as a bind
// would. A socket directory that CheckSocketDir refuses fails the call. The
// socket is bound through /proc/self/fd. Only the network "unix" is served.
std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name);

// Refuses a socket directory (st, from stat of dir) that a user other than
// root and uid may write into: one owned by another user, or writable by
// others or by a group other than gid without the sticky bit. The error
// names the directory, its owner and its mode.
Error CheckSocketDir(const std::string& dir, const struct stat& st, uid_t uid, gid_t gid);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SOCKET_FILE_H_

// The socket file of the service.
#ifndef NETROSTER_SERVICE_SOCKET_FILE_H_
#define NETROSTER_SERVICE_SOCKET_FILE_H_

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "service/unix_conn.h"

namespace netroster {

// A listening socket at address, owned by the process's user and the group
// named group_name, mode 0777 under the umask 0 (a missing directory made
// with 0770). It is made under a temporary name beside address and renamed
// over whatever lies there, so that address never lacks a listening socket.
// Only the network "unix" is served.
std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SOCKET_FILE_H_

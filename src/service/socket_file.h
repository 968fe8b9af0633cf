// The socket file of the service.
//
// Placement: the directory of the socket belongs to root or to the
// process's user, and others may write into it only with the sticky bit
// (a group that may write it was given that right by its owner). A new
// socket is bound inside a private directory (mode 0700, named
// ".netroster.PID.RANDOM") in that directory, given its owner there and
// renamed over the path, so that no other user can reach the socket file
// under any name before it is in place. A start holds its private directory
// locked (flock) until the socket is in place; one that nobody holds (a
// start killed half-way) is removed by the next start in the directory. One
// that another start's cleaning took, or that someone who may write the
// directory replaced before it was opened (by a link, a file or a directory
// of their own, left as it is), is made anew, a few times at most.
//
// Someone who may write the socket's directory (or a parent that a start
// makes) may rename and replace what is there at any moment, so once a
// start has made something it reaches it through a descriptor, never again
// by a name: no step resolves a name that another user may change into a
// link to where root's rights would act.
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
// named group_name, mode 0777 under the umask 0. Whatever lies at address is
// replaced by one rename, so that address never lacks a listening socket; a
// non-empty directory there stays and fails as a bind would. The directory
// is the path's directory part as the kernel resolves it; one that
// CheckSocketDir refuses fails the call, and so does an append-only one
// (nothing in it could be replaced), before anything is made in it, and a
// private directory that cannot be made the daemon's alone or cannot be
// made at all (the system's error then said, nothing left). A missing
// directory is made with its missing parents, each 0770 in its parent's
// descriptor and opened without following a link; a part that is then not
// the empty directory just made fails the call ("chown DIR: ..."), and only
// the socket's own directory, made by this call, gets that owner and group.
// The socket is bound as the path's last part by a thread whose working
// directory is the private directory (so it is listed under that bare
// name); where the kernel refuses a thread its own working directory, as
// /proc/self/fd/N/NAME, and where /proc is missing too the call fails with
// both causes. Only the network "unix" is served.
std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name);

// Refuses a socket directory (st, from stat of dir) owned by a user other
// than root and uid, or writable by others without the sticky bit. The
// error names the directory, its owner and its mode.
Error CheckSocketDir(const std::string& dir, const struct stat& st, uid_t uid);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SOCKET_FILE_H_

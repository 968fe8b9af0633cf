// The socket file of the service.
//
// Placement: the socket's directory is reached from "/" (or the working
// directory) one name at a time through descriptors, links and ".." as the
// kernel resolves them, and every directory in which a name is resolved on
// the way must be one that only root or the daemon's user may change
// (written by no other user or group, but root's group, the daemon's own
// group or with the sticky bit): a link is followed only from such a
// directory. The socket's directory itself belongs to root or to the
// daemon's user, and others may write into it only with the sticky bit (a
// group that may write it was given that right by its owner). A missing
// socket directory appears at its path only with its owner, group and mode:
// it is made under a temporary name, given them through its descriptor and
// renamed into place without replacing anything.
//
// A new socket is bound inside a private directory (mode 0700, named
// ".netroster.PID.RANDOM") in the socket's directory, given its owner there
// and renamed over the path, so that no other user can reach the socket
// file under any name before it is in place. A start holds its private
// directory (or its temporary socket directory) locked (flock) until it is
// done with it. The next start removes what killed starts left, and only
// what is plainly theirs: a ".netroster." directory of the daemon's user,
// not locked, mode 0700 and empty or holding nothing but the one socket a
// start binds there, or, in the parent of a socket directory it makes, mode
// 0770 and empty. A private directory is used
// only when it is the one just made (the daemon's, 0700, empty, never
// through a link); anything else under its name is left as it is and
// another is made, a few times at most.
//
// Someone who may write the socket's directory may rename and replace what
// is there at any moment, so once a start has made something it reaches it
// through a descriptor, never again by a name: no step resolves a name that
// another user may change into a link to where root's rights would act.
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
// is the path's directory part as the kernel resolves it. A directory passed
// on the way there that others may change fails the call ("directory D
// above the socket's may be written by other users (owner U, group G, mode
// 0MMM)"); so does a socket directory that CheckSocketDir refuses, or an
// append-only one (nothing in it could be replaced), before anything is made
// in it, and a private directory that cannot be made at all (the system's
// error then said, nothing left). Missing parts are made, each 0770 in its
// parent's descriptor and opened without following a link; a part that is
// then not the empty directory just made fails the call ("chown DIR: ..."),
// and only the socket's own directory, made by this call, gets that owner
// and group (see above; a failure reads "chown DIR: ..." too). A missing
// part followed by ".." fails as the bind would. The socket is bound as the
// path's last part by a thread whose working directory is the private
// directory (so it is listed under that bare name); where the kernel
// refuses a thread its own working directory, as /proc/self/fd/N/NAME (or
// N/s where NAME does not fit), and where /proc is missing too the call
// fails with both causes. Only the network "unix" is served.
std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name);

// Refuses a socket directory (st, from stat of dir) owned by a user other
// than root and uid, or writable by others without the sticky bit. The
// error names the directory, its owner and its mode.
Error CheckSocketDir(const std::string& dir, const struct stat& st, uid_t uid);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_SOCKET_FILE_H_

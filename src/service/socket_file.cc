// The socket file of the service: bound in a private directory inside its
// directory and renamed over its path.
#include "service/socket_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace netroster {

namespace {

// The prefix of every private directory: ".netroster.PID.RANDOM".
constexpr std::string_view kPrivatePrefix = ".netroster.";

// How many private directories a start makes at most: a new one each time
// the one before was taken by another start's cleaning or replaced by
// someone who may write the socket's directory.
constexpr int kMakeAttempts = 8;

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The socket's directory, under each name it has.
struct SocketDir {
  // The path's directory part cleaned ("a/b/../c" is "a/c"). It decides
  // only whether a missing directory is made.
  std::string cleaned;
  // The path's directory part as written, which the kernel resolves as it
  // resolves the path itself, links and ".." included: the directory that
  // the socket lands in.
  std::string written;
  // As errors name it: as written, and for a relative one also as the
  // absolute directory.
  std::string shown;
  // written, opened by path only (O_PATH); every step below goes through it.
  Fd fd;
};

// The names of the directory part of address ("." without "/", "/" for a
// file in the root); its descriptor is left to OpenSocketDir. Each string
// is made once, not assigned over (g++ 12 takes a literal assigned into a
// string for an overlapping copy).
SocketDir SocketDirOf(const std::string& address) {
  const size_t slash = address.rfind('/');
  const std::string written = slash == std::string::npos ? "." : slash == 0 ? "/" : address.substr(0, slash);
  std::string cleaned =
      slash == std::string::npos ? "." : std::filesystem::path(address.substr(0, slash + 1)).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::string shown = written;
  if (!written.starts_with('/')) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::canonical(written, ec);
    if (ec) abs = std::filesystem::absolute(written, ec).lexically_normal();
    shown += " (" + abs.string() + ")";
  }
  return SocketDir{cleaned.empty() ? std::string(".") : std::move(cleaned), written, std::move(shown), Fd()};
}

// A failed step of listening at address, as a bind at address reports it.
Error ListenError(const std::string& address, const char* call, int errnum) {
  return Error::New("listen unix " + address + ": " + call + ": " + ErrnoText(errnum));
}

// A failure of the private directory priv_name, naming the socket's
// directory.
Error PrivateDirError(const SocketDir& dir, const std::string& priv_name, const std::string& what) {
  return Error::New("socket directory " + dir.shown + ": private directory " + priv_name + ": " + what);
}

// "owner U, group G, mode 0MMM", as errors describe a directory.
std::string OwnerAndMode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) + ", mode " + mode;
}

// Whether the directory open at dirfd is append-only: entries can be made
// in it but never removed or renamed. Flags that cannot be read (no read
// permission, a filesystem without them) say no.
bool AppendOnly(int dirfd) {
  const Fd fd{::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  int flags = 0;
  return fd.fd >= 0 && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// The names in the directory of dirfd, "." and ".." left out.
std::vector<std::string> NamesIn(int dirfd) {
  std::vector<std::string> names;
  const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return names;
  DIR* d = ::fdopendir(listfd);
  if (d == nullptr) {
    ::close(listfd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Opens the directory of that name in dirfd, never through a link.
int OpenDirNoFollow(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the missing directories of dir (a cleaned path), each with mode 0770
// in its parent's descriptor: the parts that exist resolve as the kernel
// resolves them, links included, and each part made is opened from its
// parent without following a link. Someone who may write a parent could put
// another file there between the two steps, so a part made must be the
// empty directory of the process's effective user that mkdirat gave: no
// mode bit beyond 0770 but a set-group-ID bit from the parent (a umask or a
// default ACL may take bits away). One that someone else made meanwhile is
// taken as found, never through a link. Only dir itself, when made here, is
// given uid and gid. Returns dir's descriptor; errors read "chown DIR: TEXT".
std::pair<Fd, Error> MakeDirs(const std::string& dir, uid_t uid, gid_t gid) {
  auto fail = [&dir](int errnum) { return std::pair{Fd(), Error::PathErrno("chown", dir, errnum)}; };
  Fd at{::open(dir.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return fail(errno);
  bool making = false;  // from the first missing part on
  bool made = false;    // the last part, by this call
  for (size_t begin = 0, end = 0; begin < dir.size(); begin = end + 1) {
    end = std::min(dir.find('/', begin), dir.size());
    const std::string part = dir.substr(begin, end - begin);
    if (part.empty()) continue;
    Fd next{making ? -1 : ::openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (next.fd < 0) {
      if (!making && errno != ENOENT) return fail(errno);
      making = true;
      made = ::mkdirat(at.fd, part.c_str(), 0770) == 0;
      if (!made && errno != EEXIST) return fail(errno);
      next = Fd{OpenDirNoFollow(at.fd, part.c_str())};
      if (next.fd < 0) return fail(errno);
      struct stat st{};
      if (made && (::fstat(next.fd, &st) != 0 || st.st_uid != ::geteuid() ||
                   (st.st_mode & 07777 & ~(S_ISGID | 0770)) != 0 || !NamesIn(next.fd).empty())) {
        return {Fd(), Error::New("chown " + dir + ": " + dir.substr(0, end) + " is not the directory just made (" +
                                 OwnerAndMode(st) + ")")};
      }
    }
    at = std::move(next);
  }
  if (made && ::fchown(at.fd, uid, gid) != 0) return fail(errno);
  return {std::move(at), Error()};
}

// Opens the socket's directory (dir.written, resolved by the kernel) into
// dir.fd. When the cleaned directory part does not exist it is made first
// (see MakeDirs). Then refuses a directory that others may write (see
// CheckSocketDir) or that is append-only, where no socket could replace
// another and no private directory could go.
Error OpenSocketDir(const std::string& address, uid_t uid, gid_t gid, SocketDir& dir) {
  struct stat st{};
  if (::stat(dir.cleaned.c_str(), &st) != 0 && errno == ENOENT) {
    auto [made, err] = MakeDirs(dir.cleaned, uid, gid);
    if (err) return err;
    if (dir.written == dir.cleaned) dir.fd = std::move(made);
  }
  if (dir.fd.fd < 0) {
    dir.fd.fd = ::open(dir.written.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // needs no read permission
    if (dir.fd.fd < 0) return ListenError(address, "bind", errno);            // as the bind at the path would
  }
  if (::fstat(dir.fd.fd, &st) != 0) return Error::PathErrno("stat", dir.written, errno);
  if (Error err = CheckSocketDir(dir.shown, st, uid)) return err;
  if (AppendOnly(dir.fd.fd)) {
    return Error::New("socket directory " + dir.shown + " is append-only: no socket in it could be replaced");
  }
  return Error();
}

// Whether only the process's effective user may add, remove or rename
// entries in a directory of that status.
bool OnlyMine(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Whether name in dirfd is the very file whose status is open.
bool NamesFile(int dirfd, const std::string& name, const struct stat& open) {
  struct stat named{};
  return ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

// Whether a socket of that name lies in the directory of fd.
bool HoldsSocket(int fd, const std::string& name) {
  struct stat st{};
  return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
}

// Removes the sockets in the directory of fd; nothing else.
void RemoveSockets(int fd) {
  for (const std::string& name : NamesIn(fd)) {
    if (HoldsSocket(fd, name)) ::unlinkat(fd, name.c_str(), 0);
  }
}

// Removes the directory open at fd from dirfd: by its name when that still
// names it, else by the name it was moved to within dirfd (moving it out of
// dirfd takes write permission on it). Empty only; one with more stays.
void RemoveDir(int dirfd, const std::string& name, int fd) {
  struct stat open{};
  if (::fstat(fd, &open) != 0) return;
  if (NamesFile(dirfd, name, open)) {
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    return;
  }
  for (const std::string& other : NamesIn(dirfd)) {
    if (NamesFile(dirfd, other, open)) {
      ::unlinkat(dirfd, other.c_str(), AT_REMOVEDIR);
      return;
    }
  }
}

// Removes what starts that are gone left in the directory of dirfd: the
// private directories that no start holds, with the sockets inside. Nothing
// is followed: a link of that name stays.
void RemoveLeftovers(int dirfd) {
  for (const std::string& name : NamesIn(dirfd)) {
    if (!name.starts_with(kPrivatePrefix)) continue;
    const Fd fd{OpenDirNoFollow(dirfd, name.c_str())};
    struct stat st{};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !OnlyMine(st) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    RemoveSockets(fd.fd);
    if (NamesFile(dirfd, name, st)) ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
  }
}

// A new private directory's name: the prefix, the pid and 16 hex digits.
std::string NewPrivateName() {
  uint64_t random = 0;
  // The clock stands in where the kernel has no random bytes yet.
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return std::string(kPrivatePrefix) + std::to_string(::getpid()) + "." + hex;
}

// The private directory of one start, in the socket's directory: only the
// process's effective user may write into it (mode 0700), and it is held
// locked (flock) from its making until it is removed at the end of its
// scope, with the sockets inside. The kernel lets go of the lock when the
// start's process ends, however it ends, so whether a private directory is
// in use is told by its lock alone (see RemoveLeftovers), in every pid
// namespace and without /proc.
//
// Another user who may write the socket's directory can rename it (not out
// of the socket's directory: that takes write permission on the directory
// itself), but not change what is inside it; everything inside is reached
// through its descriptor.
class PrivateDir {
 public:
  explicit PrivateDir(const SocketDir& dir) : dir_(dir) {}
  ~PrivateDir() {
    if (fd_.fd < 0) return;
    RemoveSockets(fd_.fd);
    RemoveDir(dir_.fd.fd, name_, fd_.fd);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Makes the directory and locks it. address is the socket's path, for
  // errors that a bind at it would have met. A failure leaves no directory
  // of this start behind.
  Error Make(const std::string& address) {
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
      const std::string name = NewPrivateName();
      if (::mkdirat(dir_.fd.fd, name.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT) {
          return ListenError(address, "bind", err);  // what a bind at the path would meet
        }
        return PrivateDirError(dir_, name, "mkdir: " + ErrnoText(err));
      }
      // Gone (another start's cleaning took it before it was locked), or
      // replaced: someone who may write the socket's directory moved it and
      // put a link, a file or a directory of their own in its place, which
      // stays as it is.
      Fd fd{OpenDirNoFollow(dir_.fd.fd, name.c_str())};
      if (fd.fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
        // Removed by name, empty only: whoever could have put another
        // directory under that name may remove that one as well.
        ::unlinkat(dir_.fd.fd, name.c_str(), AT_REMOVEDIR);
        return PrivateDirError(dir_, name, "open: " + ErrnoText(err));
      }
      struct stat st{};
      if (::fstat(fd.fd, &st) == 0 && st.st_uid != ::geteuid()) continue;
      if (!OnlyMine(st)) {
        RemoveDir(dir_.fd.fd, name, fd.fd);
        return PrivateDirError(dir_, name, "not the daemon's alone (" + OwnerAndMode(st) + ")");
      }
      if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // Another start's cleaning holds it, and removes it.
        if (err == EWOULDBLOCK) continue;
        RemoveDir(dir_.fd.fd, name, fd.fd);
        return PrivateDirError(dir_, name, "flock: " + ErrnoText(err));
      }
      // That cleaning may also have removed it before the lock.
      if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;
      fd_ = std::move(fd);
      name_ = name;
      return Error();
    }
    return PrivateDirError(dir_, std::string(kPrivatePrefix) + "*",
                           "taken by other starts or replaced " + std::to_string(kMakeAttempts) + " times");
  }

  // The locked directory, once made.
  int fd() const { return fd_.fd; }
  // Its name in the socket's directory, when nobody moved it.
  const std::string& name() const { return name_; }

 private:
  const SocketDir& dir_;
  Fd fd_;
  std::string name_;
};

// A socket bound inside a private directory, under the name it has there.
struct BoundSocket {
  std::unique_ptr<UnixListener> listener;
  std::string name;
};

// Listens as name in the directory open at dirfd, reached through that
// descriptor alone: a thread of its own binds the bare name in its working
// directory, which unshare(CLONE_FS) makes its own (no namespace) and fchdir
// puts there. *refused gets why no such thread could work there ("" when
// one did), the result is then empty; address names the socket in errors.
std::pair<std::unique_ptr<UnixListener>, Error> ListenInDir(int dirfd, const std::string& name,
                                                            const std::string& address, std::string* refused) {
  const int backlog = ListenBacklog();
  std::pair<std::unique_ptr<UnixListener>, Error> result;
  try {
    std::thread([&] {
      if (::unshare(CLONE_FS) != 0) {
        *refused = "unshare(CLONE_FS): " + ErrnoText(errno);
      } else if (::fchdir(dirfd) != 0) {
        *refused = "fchdir: " + ErrnoText(errno);
      } else {
        result = UnixListener::Listen(address, backlog, name);
      }
    }).join();
  } catch (const std::system_error& e) {
    *refused = "thread: " + ErrnoText(e.code().value());
  }
  return result;
}

// Binds the socket at address inside priv, reached through its descriptor
// alone, never through a name in the socket's directory that someone who
// may write there could change: as base by ListenInDir, so that no /proc is
// needed; where that is refused (a seccomp filter), through
// /proc/self/fd/N, as "s" where base does not fit a socket address there.
// Then makes sure the socket lies in priv.
std::pair<BoundSocket, Error> BindInside(const PrivateDir& priv, const SocketDir& dir, const std::string& address,
                                         const std::string& base) {
  auto inside = [&](std::unique_ptr<UnixListener> listener, Error err, const std::string& name) {
    if (!err && !HoldsSocket(priv.fd(), name)) err = PrivateDirError(dir, priv.name(), "bind: the socket is not in it");
    if (err) return std::pair{BoundSocket{}, err};
    return std::pair{BoundSocket{std::move(listener), name}, Error()};
  };
  std::string refused;
  auto [listener, err] = ListenInDir(priv.fd(), base, address, &refused);
  if (refused.empty()) return inside(std::move(listener), err, base);
  const std::string through = "/proc/self/fd/" + std::to_string(priv.fd());
  struct stat st{};
  if (::stat(through.c_str(), &st) != 0) {
    const int missing = errno;
    const std::string why = "bind: " + refused + ", and /proc/self/fd: " + ErrnoText(missing);
    return std::pair{BoundSocket{}, PrivateDirError(dir, priv.name(), why)};
  }
  // Made once, not assigned over (see SocketDirOf).
  const std::string name = through.size() + 1 + base.size() < sizeof(sockaddr_un::sun_path) ? base : std::string("s");
  auto [through_fd, fd_err] = UnixListener::Listen(address, ListenBacklog(), through + "/" + name);
  return inside(std::move(through_fd), fd_err, name);
}

// Errors of the rename over the path, as a bind at the path reports them:
// what lies there and cannot be replaced (a non-empty directory, a mount
// point, a file the sticky bit or the append-only flag protects) is an
// address in use.
Error RenameError(const std::string& address, int errnum) {
  switch (errnum) {
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
    case EBUSY:
    case EPERM:
      return ListenError(address, "bind", EADDRINUSE);
    case EXDEV:
      return ListenError(address, "rename", errnum);  // nothing a bind meets
    default:
      return ListenError(address, "bind", errnum);
  }
}

// The id of the group of that name in the system group database.
std::pair<gid_t, Error> LookupGroup(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    group g{};
    group* found = nullptr;
    const int err = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) return {0, Error::New("user: lookup groupname " + name + ": " + ErrnoText(err))};
    if (found == nullptr) return {0, Error::New("group: unknown group " + name)};
    return {found->gr_gid, Error()};
  }
}

}  // namespace

Error CheckSocketDir(const std::string& dir, const struct stat& st, uid_t uid) {
  const bool trusted_owner = st.st_uid == 0 || st.st_uid == uid;
  const bool others_write = (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (trusted_owner && !others_write) return Error();
  return Error::New("socket directory " + dir + " may be written by other users (" + OwnerAndMode(st) + ")");
}

std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name) {
  const uid_t uid = ::getuid();
  auto [gid, gerr] = LookupGroup(group_name);
  if (gerr) return {nullptr, gerr};

  if (network != "unix") {
    return {nullptr, Error::New("listen " + network + " " + address + ": unknown network " + network)};
  }
  SocketDir dir = SocketDirOf(address);
  if (Error derr = OpenSocketDir(address, uid, gid, dir)) return {nullptr, derr};
  const std::string base = address.substr(address.rfind('/') + 1);  // npos + 1 is 0
  if (base.empty() || base == "." || base == "..") {
    return {nullptr, ListenError(address, "bind", EADDRINUSE)};  // the path names a directory
  }

  RemoveLeftovers(dir.fd.fd);

  // The socket is bound in a private directory, given its owner there and
  // renamed over the path: no other user can swap or link the new file
  // before it is in place, and the path names a listening socket at every
  // moment, also during a reload. Whatever lay at the path goes: a socket
  // file of an earlier run or instance, a file, an empty directory.
  PrivateDir priv(dir);
  if (Error perr = priv.Make(address)) return {nullptr, perr};
  auto [bound, berr] = BindInside(priv, dir, address, base);
  if (berr) return {nullptr, berr};
  // The mode is bind's, 0777 under the umask 0 that Start sets.
  if (::fchownat(priv.fd(), bound.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return {nullptr, Error::PathErrno("chown", address, errno)};
  }
  struct stat st{};
  if (::fstatat(dir.fd.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dir.fd.fd, base.c_str(), AT_REMOVEDIR);  // a non-empty one stays, and the rename fails
  }
  if (::renameat(priv.fd(), bound.name.c_str(), dir.fd.fd, base.c_str()) != 0) {
    return {nullptr, RenameError(address, errno)};
  }
  return {std::move(bound.listener), Error()};
}

}  // namespace netroster

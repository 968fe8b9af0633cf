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
#include <climits>
#include <deque>
#include <tuple>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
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

// The socket's directory: its names in errors and, once reached, its
// descriptor.
struct SocketDir {
  // The path's directory part as written ("." without "/", "/" for a file
  // in the root), which the walk resolves as the kernel resolves the path
  // itself, links and ".." included: the directory that the socket lands
  // in.
  std::string written;
  // written cleaned ("a//b/./" is "a/b"), as errors of making it name it.
  std::string cleaned;
  // As other errors name it: as written, and for a relative one also as
  // the absolute directory.
  std::string shown;
  // The directory reached by the walk; every step below goes through it.
  Fd fd;
};

// The names of the directory part of address; its descriptor is left to
// OpenSocketDir. Each string is made once, not assigned over (g++ 12 takes
// a literal assigned into a string for an overlapping copy).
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
  return SocketDir{written, cleaned.empty() ? std::string(".") : std::move(cleaned), std::move(shown), Fd()};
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

// Whether a directory of that status belongs to the daemon: its real or
// its effective user (root, as a rule, is both).
bool Daemons(const struct stat& st, uid_t uid) { return st.st_uid == uid || st.st_uid == ::geteuid(); }

// The permission bits of a directory of that status, less a set-group-ID
// bit that a new directory takes from its parent.
mode_t ModeOf(const struct stat& st) { return st.st_mode & 07777 & ~static_cast<mode_t>(S_ISGID); }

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

// The name a socket is bound with in a private directory where the socket
// path's last part does not fit behind "/proc/self/fd/N/".
constexpr std::string_view kFallbackName = "s";

// Removes what starts that are gone left in the directory of dirfd, and
// only what is plainly theirs: a ".netroster." directory (never through a
// link) of the daemon's user that no start holds locked and that is a
// private directory (mode 0700) empty or holding nothing but the one socket
// a start binds there (socket_name, or the fallback name). Where dirfd is
// the parent of a socket directory that a start makes (socket_dirs), also a
// socket directory that was never renamed into place (mode 0700 or 0770),
// empty: that parent is one only root or the daemon's user may write (see
// CheckAbove), so nobody else could have put one there. Anything else of
// that name stays as it is: someone who may write the directory could have
// renamed a directory of root's to such a name.
void RemoveLeftovers(int dirfd, const std::string& socket_name, uid_t uid, bool socket_dirs) {
  for (const std::string& name : NamesIn(dirfd)) {
    if (!name.starts_with(kPrivatePrefix)) continue;
    const Fd fd{OpenDirNoFollow(dirfd, name.c_str())};
    struct stat st{};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !Daemons(st, uid)) continue;
    if (ModeOf(st) != 0700 && !(socket_dirs && ModeOf(st) == 0770)) continue;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    // Locked, nobody else adds to it now: a start makes its entries only
    // while it holds the lock.
    const std::vector<std::string> inside = NamesIn(fd.fd);
    const bool one_socket = ModeOf(st) == 0700 && inside.size() == 1 &&
                            (inside[0] == socket_name || inside[0] == kFallbackName) && HoldsSocket(fd.fd, inside[0]);
    if (!inside.empty() && !one_socket) continue;
    if (one_socket) ::unlinkat(fd.fd, inside[0].c_str(), 0);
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

// A directory ".netroster.PID.RANDOM" that MakeLocked made, or why not.
struct Locked {
  Fd fd;             // open and locked (flock); -1 when none was made
  std::string name;  // its name in its parent
  const char* step;  // where it failed: "mkdir", "open" or "flock"; nullptr when every attempt was taken
  int err = 0;       // that step's error
};

// Makes a new directory ".netroster.PID.RANDOM" with mode 0700 in dirfd and
// locks it, up to kMakeAttempts times: it is used only when it is the one
// just made, that is opened from dirfd without following a link, of the
// process's effective user, mode 0700 and empty. Anything else found under
// its name (someone who may write dirfd moved it and put a link, a file or
// a directory of their own there, maybe one of root's) stays as it is, and
// another is made. So is one that another start's cleaning took first.
Locked MakeLocked(int dirfd) {
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string name = NewPrivateName();
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Locked{Fd(), std::move(name), "mkdir", errno};
    }
    Fd fd{OpenDirNoFollow(dirfd, name.c_str())};
    if (fd.fd < 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      // Removed by name, empty only: whoever could have put another
      // directory under that name may remove that one as well.
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
      return Locked{Fd(), std::move(name), "open", err};
    }
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || st.st_uid != ::geteuid() || ModeOf(st) != 0700 || !NamesIn(fd.fd).empty()) {
      continue;
    }
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // Another start's cleaning holds it, and removes it.
      if (err == EWOULDBLOCK) continue;
      RemoveDir(dirfd, name, fd.fd);
      return Locked{Fd(), std::move(name), "flock", err};
    }
    // That cleaning may also have removed it before the lock.
    if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;
    return Locked{std::move(fd), std::move(name), nullptr, 0};
  }
  return Locked{Fd(), std::string(kPrivatePrefix) + "*", nullptr, 0};
}

// "directory D above the socket's may be written by other users (...)"
// unless only root or the daemon's user may change the names in the
// directory of that status: owned by one of them, and written by no group
// or others but with the sticky bit. A group that may write it is taken
// when it is root's group or the process's effective group, which the
// directories this daemon makes as parents have.
Error CheckAbove(const std::string& shown, const struct stat& st, uid_t uid) {
  const bool trusted_owner = st.st_uid == 0 || Daemons(st, uid);
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool group_writes = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid();
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  if (trusted_owner && (sticky || (!group_writes && !others_write))) return Error();
  return Error::New("directory " + shown + " above the socket's may be written by other users (" + OwnerAndMode(st) +
                    ")");
}

// The directory reached so far by a walk, as errors name it.
struct Reached {
  bool absolute = false;
  std::vector<std::string> parts;

  void Enter(const std::string& part) {
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!absolute) {
      parts.push_back(part);  // above the working directory
    }
  }
  std::string Shown() const {
    std::string text = absolute ? "/" : "";
    for (const std::string& part : parts) {
      if (!text.empty() && text.back() != '/') text += '/';
      text += part;
    }
    return text.empty() ? std::string(".") : text;
  }
};

// Makes the missing part name (not the socket's own directory) in parent:
// mode 0770, opened without following a link. Its parent is trusted (see
// CheckAbove), yet a part made must be the empty directory of the
// process's effective user that mkdirat gave: no mode bit beyond 0770 (a
// umask or a default ACL may take bits away). One that another start made
// meanwhile is taken as found. Errors read "chown DIR: TEXT".
std::pair<Fd, Error> MakePart(int parent, const std::string& name, const std::string& shown,
                              const std::string& cleaned) {
  const bool made = ::mkdirat(parent, name.c_str(), 0770) == 0;
  if (!made && errno != EEXIST) return {Fd(), Error::PathErrno("chown", cleaned, errno)};
  Fd fd{OpenDirNoFollow(parent, name.c_str())};
  if (fd.fd < 0) return {Fd(), Error::PathErrno("chown", cleaned, errno)};
  struct stat st{};
  if (made && (::fstat(fd.fd, &st) != 0 || st.st_uid != ::geteuid() || (ModeOf(st) & ~0770) != 0 ||
               !NamesIn(fd.fd).empty())) {
    return {Fd(), Error::New("chown " + cleaned + ": " + shown + " is not the directory just made (" +
                             OwnerAndMode(st) + ")")};
  }
  return {std::move(fd), Error()};
}

// Makes the socket's own directory name in parent so that it appears at
// its path only with its owner uid, its group gid and mode 0770: made as
// a locked ".netroster." directory (see MakeLocked), given owner, group
// and mode through its descriptor, then renamed into place without
// replacing anything. A start that ends at any step leaves no directory at
// the path, only a temporary that the next start removes (RemoveLeftovers).
// Where another start put one there first, the result is empty, with no
// error, and the temporary goes. Errors read "chown DIR: TEXT".
std::pair<Fd, Error> MakeSocketDir(int parent, const std::string& name, const std::string& cleaned, uid_t uid,
                                   gid_t gid) {
  Locked temp = MakeLocked(parent);
  if (temp.fd.fd < 0) {
    if (temp.step != nullptr) return {Fd(), Error::PathErrno("chown", cleaned, temp.err)};
    return {Fd(), Error::New("chown " + cleaned + ": temporary directory " + temp.name + ": taken by other starts " +
                             std::to_string(kMakeAttempts) + " times")};
  }
  auto fail = [&](const char* op, int errnum) {
    RemoveDir(parent, temp.name, temp.fd.fd);
    return std::pair{Fd(), Error::PathErrno(op, cleaned, errnum)};
  };
  if (::fchown(temp.fd.fd, uid, gid) != 0) return fail("chown", errno);
  if (::fchmod(temp.fd.fd, 0770) != 0) return fail("chmod", errno);
  if (::renameat2(parent, temp.name.c_str(), parent, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return fail("rename", errno);
    RemoveDir(parent, temp.name, temp.fd.fd);
    return {Fd(), Error()};
  }
  return {std::move(temp.fd), Error()};
}

// Reaches the socket's directory (dir.written) as the kernel resolves it,
// one name at a time from "/" (or the working directory), through
// descriptors alone: each part is opened without following a link in the
// directory reached so far, a link's text is read from the link itself and
// resolved in its turn (at most kMaxLinks of them), ".." goes up from the
// directory reached. Every directory in which a name is resolved must pass
// CheckAbove first, so no link is followed from a directory that another
// user could have put it in. Missing parts are made (MakePart, and
// MakeSocketDir for the last), except before a "..", which fails as the
// kernel's look-up would. Returns the socket's directory, held open.
std::pair<Fd, Error> WalkToSocketDir(const std::string& address, const SocketDir& dir, uid_t uid, gid_t gid) {
  // As many links as the kernel follows in one look-up.
  constexpr int kMaxLinks = 40;
  auto bind_error = [&address](int errnum) { return std::pair{Fd(), ListenError(address, "bind", errnum)}; };
  auto split = [](const std::string& path) {
    std::deque<std::string> parts;
    for (size_t begin = 0, end = 0; begin < path.size(); begin = end + 1) {
      end = std::min(path.find('/', begin), path.size());
      if (end > begin && path.compare(begin, end - begin, ".") != 0) parts.push_back(path.substr(begin, end - begin));
    }
    return parts;
  };
  std::deque<std::string> parts = split(dir.written);
  Reached reached{dir.written.starts_with('/'), {}};
  Fd at{::open(reached.absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (at.fd < 0) return bind_error(errno);
  int links = 0;
  int placed = 0;  // socket directories another start put in place first
  while (!parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    struct stat st{};
    if (::fstat(at.fd, &st) != 0) return {Fd(), Error::PathErrno("stat", reached.Shown(), errno)};
    if (Error err = CheckAbove(reached.Shown(), st, uid)) return {Fd(), err};
    Fd next{::openat(at.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0 && errno == ENOENT && part != "..") {
      if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return bind_error(ENOENT);
      Reached made = reached;
      made.Enter(part);
      Error err;
      if (!parts.empty()) {
        std::tie(next, err) = MakePart(at.fd, part, made.Shown(), dir.cleaned);
      } else {
        RemoveLeftovers(at.fd, std::string(), uid, true);  // a killed start's temporary among them
        std::tie(next, err) = MakeSocketDir(at.fd, part, dir.cleaned, uid, gid);
        if (!err && next.fd < 0) {
          if (++placed > kMakeAttempts) return bind_error(ENOENT);
          parts.push_front(part);  // the one in place, resolved anew
          continue;
        }
      }
      if (err) return {Fd(), err};
      reached = std::move(made);
      at = std::move(next);
      continue;
    }
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0) return bind_error(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return bind_error(ELOOP);
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = ::readlinkat(next.fd, "", target.data(), target.size());
      if (n < 0) return bind_error(errno);
      if (static_cast<size_t>(n) >= target.size()) return bind_error(ENAMETOOLONG);  // changed meanwhile
      const std::string text(target.data(), static_cast<size_t>(n));
      if (text.empty()) return bind_error(ENOENT);
      std::deque<std::string> inner = split(text);
      parts.insert(parts.begin(), inner.begin(), inner.end());
      if (text.starts_with('/')) {
        at = Fd{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (at.fd < 0) return bind_error(errno);
        reached = Reached{true, {}};
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return bind_error(ENOTDIR);
    reached.Enter(part);
    at = std::move(next);
  }
  return {std::move(at), Error()};
}

// Reaches the socket's directory into dir.fd (see WalkToSocketDir), making
// what is missing. Then refuses a directory that others may write (see
// CheckSocketDir) or that is append-only, where no socket could replace
// another and no private directory could go.
Error OpenSocketDir(const std::string& address, uid_t uid, gid_t gid, SocketDir& dir) {
  auto [fd, err] = WalkToSocketDir(address, dir, uid, gid);
  if (err) return err;
  dir.fd = std::move(fd);
  struct stat st{};
  if (::fstat(dir.fd.fd, &st) != 0) return Error::PathErrno("stat", dir.written, errno);
  if (Error cerr = CheckSocketDir(dir.shown, st, uid)) return cerr;
  if (AppendOnly(dir.fd.fd)) {
    return Error::New("socket directory " + dir.shown + " is append-only: no socket in it could be replaced");
  }
  return Error();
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

  // Makes the directory and locks it (see MakeLocked). address is the
  // socket's path, for errors that a bind at it would have met. A failure
  // leaves no directory of this start behind.
  Error Make(const std::string& address) {
    Locked made = MakeLocked(dir_.fd.fd);
    if (made.fd.fd >= 0) {
      fd_ = std::move(made.fd);
      name_ = std::move(made.name);
      return Error();
    }
    if (made.step == nullptr) {
      return PrivateDirError(dir_, made.name,
                             "taken by other starts or replaced " + std::to_string(kMakeAttempts) + " times");
    }
    const int err = made.err;
    if (std::string_view(made.step) == "mkdir" &&
        (err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT)) {
      return ListenError(address, "bind", err);  // what a bind at the path would meet
    }
    return PrivateDirError(dir_, made.name, std::string(made.step) + ": " + ErrnoText(err));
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
  const std::string name = through.size() + 1 + base.size() < sizeof(sockaddr_un::sun_path) ? base : std::string(kFallbackName);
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
  const std::string base = address.substr(address.rfind('/') + 1);  // npos + 1 is 0
  if (base.empty() || base == "." || base == "..") {
    return {nullptr, ListenError(address, "bind", EADDRINUSE)};  // the path names a directory
  }
  SocketDir dir = SocketDirOf(address);
  if (Error derr = OpenSocketDir(address, uid, gid, dir)) return {nullptr, derr};

  RemoveLeftovers(dir.fd.fd, base, uid, false);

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

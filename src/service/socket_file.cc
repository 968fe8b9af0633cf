// The socket file of the service: bound in a private directory inside its
// directory and renamed over its path.
#include "service/socket_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace netroster {

namespace {

// The prefix of every private directory: ".netroster.PID.RANDOM".
constexpr std::string_view kPrivatePrefix = ".netroster.";

// How many private directories a start makes at most, each time another
// start's cleaning took the one before.
constexpr int kMakeAttempts = 8;

// The directory part of a path, cleaned: "." without "/", "/" for a file in
// the root. It decides only whether a missing directory is made.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The directory part of a path as written, for the kernel to resolve as it
// resolves the path itself (links and ".." included): "." without "/", "/"
// for a file in the root.
std::string WrittenDirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A directory as errors name it: as written, and for a relative one also
// as the absolute directory.
std::string DirName(const std::string& written) {
  if (written.starts_with('/')) return written;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::canonical(written, ec);
  if (ec) abs = std::filesystem::absolute(written, ec).lexically_normal();
  return written + " (" + abs.string() + ")";
}

// Makes dir and every missing parent with the given mode; failures are left
// to the caller's next step to find.
void MakeDirs(const std::string& dir, mode_t mode) {
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    ::mkdir(dir.substr(0, at).c_str(), mode);
  }
  ::mkdir(dir.c_str(), mode);
}

// A failed step of listening at address, as a bind at address reports it.
Error ListenError(const std::string& address, const char* call, int errnum) {
  return Error::New("listen unix " + address + ": " + call + ": " + ErrnoText(errnum));
}

// A failure of the private directory, naming the socket's directory.
Error PrivateDirError(const std::string& dir_name, const std::string& priv_name, const std::string& what) {
  return Error::New("socket directory " + dir_name + ": private directory " + priv_name + ": " + what);
}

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

// Opens the socket's directory: the path's directory part as written
// (dir_name as errors name it), resolved by the kernel. When the cleaned
// directory part does not exist it is made first (with its parents) and
// given uid and gid through a descriptor opened without following a link
// that replaced it, so no other file can get that owner in its place. Then
// checks who may write into it.
Error OpenSocketDir(const std::string& address, const std::string& written, const std::string& dir_name, uid_t uid,
                    gid_t gid, Fd& out) {
  const std::string cleaned = DirOf(address);
  struct stat st{};
  if (::stat(cleaned.c_str(), &st) != 0 && errno == ENOENT) {
    MakeDirs(cleaned, 0770);
    Fd made{::open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (made.fd < 0) return Error::PathErrno("chown", cleaned, errno);
    // Another user's directory made meanwhile keeps its owner; the check
    // below refuses it.
    if (::fstat(made.fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchown(made.fd, uid, gid) != 0) {
      return Error::PathErrno("chown", cleaned, errno);
    }
    if (written == cleaned) out = std::move(made);
  }
  if (out.fd < 0) {
    out.fd = ::open(written.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // needs no read permission
    if (out.fd < 0) return ListenError(address, "bind", errno);       // as the bind at the path would
  }
  if (::fstat(out.fd, &st) != 0) return Error::PathErrno("stat", written, errno);
  return CheckSocketDir(dir_name, st, uid);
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

// "owner U, group G, mode 0MMM", as errors describe a directory.
std::string OwnerAndMode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) + ", mode " + mode;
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

// A private directory: locked (flock) by the start that uses it, from its
// making until it is removed. The kernel lets go of the lock when that
// start's process ends, however it ends, so whether a private directory is
// in use is told by its lock alone, in every pid namespace and without
// /proc.
struct Locked {
  Fd fd;
  std::string name;
};

// Removes what starts that are gone left in the directory: the private
// directories that no start holds, with the sockets inside. Nothing is
// followed: a link of that name stays. One that the directory forbids to
// remove (an append-only directory) is handed back, emptied and locked, for
// this start to use, so that such leftovers never add up.
Locked RemoveLeftovers(int dirfd) {
  Locked reusable;
  for (const std::string& name : NamesIn(dirfd)) {
    if (!name.starts_with(kPrivatePrefix)) continue;
    Fd fd{OpenDirNoFollow(dirfd, name.c_str())};
    struct stat st{};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !OnlyMine(st) || ::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
    RemoveSockets(fd.fd);
    if (!NamesFile(dirfd, name, st) || ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) continue;
    if (reusable.fd.fd < 0 && NamesIn(fd.fd).empty()) reusable = Locked{std::move(fd), name};
  }
  return reusable;
}

// The private directory of one start, in the socket's directory: only the
// process's effective user may write into it (mode 0700), and it is held
// locked until it is removed at the end of its scope, with whatever socket
// is still inside.
//
// Another user who may write the socket's directory can rename it (not out
// of the socket's directory: that takes write permission on the directory
// itself), but not change what is inside it; everything inside is reached
// through its descriptor.
class PrivateDir {
 public:
  PrivateDir(int dirfd, std::string dir_name) : dirfd_(dirfd), dir_name_(std::move(dir_name)) {}
  ~PrivateDir() {
    if (dir_.fd.fd < 0) return;
    ::unlinkat(dir_.fd.fd, socket_name_.c_str(), 0);
    RemoveDir(dirfd_, dir_.name, dir_.fd.fd);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Takes a leftover that RemoveLeftovers handed back, or makes a new
  // directory and locks it. address is the socket's path, for errors that
  // a bind at it would have hit.
  Error Make(Locked leftover, const std::string& address) {
    if (leftover.fd.fd >= 0) {
      dir_ = std::move(leftover);
      return Error();
    }
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
      uint64_t random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      (void)::getrandom(&random, sizeof random, GRND_NONBLOCK);  // the clock when it has nothing yet
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
      const std::string name = std::string(kPrivatePrefix) + std::to_string(::getpid()) + "." + hex;
      if (::mkdirat(dirfd_, name.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == EACCES || err == EPERM || err == EROFS || err == ENOSPC || err == EDQUOT) {
          return ListenError(address, "bind", err);  // what a bind at the path would meet
        }
        return PrivateDirError(dir_name_, name, "mkdir: " + ErrnoText(err));
      }
      Fd fd{OpenDirNoFollow(dirfd_, name.c_str())};
      // Gone: another start's cleaning took it before it was locked.
      if (fd.fd < 0 && errno == ENOENT) continue;
      if (fd.fd < 0) return PrivateDirError(dir_name_, name, "replaced before it was opened");
      struct stat st{};
      if (::fstat(fd.fd, &st) != 0 || !OnlyMine(st)) {
        RemoveDir(dirfd_, name, fd.fd);
        return PrivateDirError(dir_name_, name, "not the daemon's alone (" + OwnerAndMode(st) + ")");
      }
      // Another start's cleaning may have taken it before flock: it removes
      // the directory, or keeps it for itself.
      if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) continue;
      if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;
      dir_ = Locked{std::move(fd), name};
      return Error();
    }
    return PrivateDirError(dir_name_, std::string(kPrivatePrefix) + "*",
                           "taken by other starts " + std::to_string(kMakeAttempts) + " times");
  }

  // Binds the socket inside: through the path that names the directory in
  // the socket's directory (prefix is the address up to its last "/"), so
  // that the listener bears a name there and no /proc is needed; through
  // /proc/self/fd, which reaches the directory whatever bears its name,
  // where that path does not fit a socket address, or where the name no
  // longer led to this directory.
  std::pair<std::unique_ptr<UnixListener>, Error> Bind(const std::string& address, const std::string& prefix,
                                                       const std::string& base) {
    socket_name_ = base;
    std::string at = prefix + dir_.name + "/" + socket_name_;
    const bool fits = at.size() < sizeof(sockaddr_un::sun_path);
    if (!fits) {
      socket_name_ = "s";
      at = ProcPath();
    }
    auto [listener, err] = UnixListener::Listen(address, ListenBacklog(), at);
    if (!err && !HoldsSocket(dir_.fd.fd, socket_name_)) {
      err = PrivateDirError(dir_name_, dir_.name, "moved while the socket was bound");
    }
    if (!fits) return {err ? nullptr : std::move(listener), err};
    if (!err) return {std::move(listener), Error()};
    listener.reset();  // bound somewhere else: a file in another user's directory, never ours
    auto [through_fd, fd_err] = UnixListener::Listen(address, ListenBacklog(), ProcPath());
    if (fd_err || !HoldsSocket(dir_.fd.fd, socket_name_)) return {nullptr, err};
    return {std::move(through_fd), Error()};
  }

  int fd() const { return dir_.fd.fd; }
  // The socket's name inside, once bound.
  const std::string& socket_name() const { return socket_name_; }

 private:
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(dir_.fd.fd) + "/" + socket_name_; }

  const int dirfd_;
  const std::string dir_name_;  // the socket's directory, as errors name it
  Locked dir_;
  std::string socket_name_;
};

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
  const std::string written = WrittenDirOf(address);
  const std::string dir_name = DirName(written);
  Fd dirfd;
  if (Error derr = OpenSocketDir(address, written, dir_name, uid, gid, dirfd)) return {nullptr, derr};
  const size_t slash = address.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : address.substr(0, slash + 1);
  const std::string base = address.substr(slash + 1);  // npos + 1 is 0
  if (base.empty() || base == "." || base == "..") {
    return {nullptr, ListenError(address, "bind", EADDRINUSE)};  // the path names a directory
  }

  // The socket is bound in a private directory, given its owner there and
  // renamed over the path: no other user can swap or link the new file
  // before it is in place, and the path names a listening socket at every
  // moment, also during a reload. Whatever lay at the path goes: a socket
  // file of an earlier run or instance, a file, an empty directory.
  PrivateDir priv(dirfd.fd, dir_name);
  if (Error perr = priv.Make(RemoveLeftovers(dirfd.fd), address)) return {nullptr, perr};
  auto [listener, lerr] = priv.Bind(address, prefix, base);
  if (lerr) return {nullptr, lerr};
  // The mode is bind's, 0777 under the umask 0 that Start sets.
  if (::fchownat(priv.fd(), priv.socket_name().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return {nullptr, Error::PathErrno("chown", address, errno)};
  }
  struct stat st{};
  if (::fstatat(dirfd.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd.fd, base.c_str(), AT_REMOVEDIR);  // a non-empty one stays, and the rename fails
  }
  if (::renameat(priv.fd(), priv.socket_name().c_str(), dirfd.fd, base.c_str()) != 0) {
    return {nullptr, RenameError(address, errno)};
  }
  return {std::move(listener), Error()};
}

}  // namespace netroster

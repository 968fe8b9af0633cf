// The socket file of the service: bound in a private directory beside its
// path and renamed over it.
#include "service/socket_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace netroster {

namespace {

// The prefix of every private directory (and of the temporary sockets that
// earlier versions made beside the path): ".netroster.PID.".
constexpr std::string_view kTemporaryPrefix = ".netroster.";

// The directory part of a path, cleaned: "." without "/", "/" for a file in
// the root.
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "." : dir;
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

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the socket's directory (making it when it does not exist) and
// checks who may write into it. A directory made here is opened without
// following a link that replaced it, and is given uid and gid through its
// descriptor, so no other file can get that owner in its place.
Error OpenSocketDir(const std::string& dir, const std::string& address, uid_t uid, gid_t gid, Fd& out) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    MakeDirs(dir, 0770);
    out.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out.fd < 0) return Error::PathErrno("chown", dir, errno);
    // Another user's directory made meanwhile keeps its owner; the check
    // below refuses it.
    if (::fstat(out.fd, &st) == 0 && st.st_uid == ::geteuid() && ::fchown(out.fd, uid, gid) != 0) {
      return Error::PathErrno("chown", dir, errno);
    }
  } else {
    out.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // needs no read permission
    if (out.fd < 0) return ListenError(address, "bind", errno);   // as the bind at the path would
  }
  if (::fstat(out.fd, &st) != 0) return Error::PathErrno("stat", dir, errno);
  return CheckSocketDir(dir, st, uid, gid);
}

// The pid that a private directory's or temporary socket's name holds; 0
// for any other name.
pid_t TemporaryPid(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (name[i] - '0');
  return i > 0 && i < name.size() && name[i] == '.' ? pid : 0;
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
// entries in the directory of fd.
bool OnlyMine(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Removes what a start killed half-way left in the directory: private
// directories (with the sockets inside) and temporary sockets of processes
// that no longer run. Nothing is followed: a link of that name stays.
void RemoveLeftovers(int dirfd) {
  for (const std::string& name : NamesIn(dirfd)) {
    const pid_t pid = TemporaryPid(name);
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISSOCK(st.st_mode)) {
      ::unlinkat(dirfd, name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      Fd inner{OpenDirNoFollow(dirfd, name.c_str())};
      if (inner.fd < 0) continue;
      for (const std::string& in : NamesIn(inner.fd)) {
        if (::fstatat(inner.fd, in.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
          ::unlinkat(inner.fd, in.c_str(), 0);
        }
      }
      ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);  // fails, and stays, when more is inside
    }
  }
}

// A directory in the socket's directory that only the process's effective
// user may write into, reached through its descriptor only: the one it
// makes (mode 0700, named .netroster.PID.RANDOM), removed at the end of its
// scope with the socket left inside.
//
// Another user who may write the socket's directory can rename the new
// directory before it is opened (not out of the socket's directory: that
// takes write permission on the directory itself), but not change what is
// inside it. Then any directory there that only the process's user may
// write serves instead (the moved one among them); its socket has a name
// of its own, so instances that share one do not meet.
class PrivateDir {
 public:
  explicit PrivateDir(int dirfd) : dirfd_(dirfd) {}
  ~PrivateDir() {
    if (fd_.fd < 0) return;
    ::unlinkat(fd_.fd, socket_name_.c_str(), 0);
    struct stat mine{};
    struct stat named{};
    if (!name_.empty() && ::fstat(fd_.fd, &mine) == 0 &&
        ::fstatat(dirfd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      ::unlinkat(dirfd_, name_.c_str(), AT_REMOVEDIR);
    }
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Makes the directory, or finds one as above; an errno on failure.
  int Make() {
    uint64_t random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    (void)::getrandom(&random, sizeof random, GRND_NONBLOCK);  // the clock when it has nothing yet
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    socket_name_ = std::string("s.") + hex;
    const std::string name = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "." + hex;
    if (::mkdirat(dirfd_, name.c_str(), 0700) != 0) return errno;
    Fd fd{OpenDirNoFollow(dirfd_, name.c_str())};
    if (fd.fd >= 0 && OnlyMine(fd.fd)) {
      name_ = name;
      std::swap(fd_.fd, fd.fd);
      return 0;
    }
    for (const std::string& other : NamesIn(dirfd_)) {
      Fd candidate{OpenDirNoFollow(dirfd_, other.c_str())};
      if (candidate.fd >= 0 && OnlyMine(candidate.fd)) {
        std::swap(fd_.fd, candidate.fd);
        return 0;
      }
    }
    return ENOENT;
  }

  int fd() const { return fd_.fd; }
  // The socket's name inside.
  const std::string& socket_name() const { return socket_name_; }
  // The socket's path, through the descriptor: it reaches this directory
  // whatever now bears its name, and fits any socket address.
  std::string SocketPath() const { return "/proc/self/fd/" + std::to_string(fd_.fd) + "/" + socket_name_; }

 private:
  const int dirfd_;
  std::string name_;  // empty when the directory is not the one made here
  std::string socket_name_;
  Fd fd_;
};

// Rename errors that mean that what lies at the path cannot be replaced: a
// non-empty directory, a mount point, a file the sticky bit protects.
bool CannotReplace(int errnum) {
  return errnum == EISDIR || errnum == ENOTEMPTY || errnum == EEXIST || errnum == EBUSY || errnum == EPERM;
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

Error CheckSocketDir(const std::string& dir, const struct stat& st, uid_t uid, gid_t gid) {
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool others_write =
      (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != gid);
  if ((st.st_uid == 0 || st.st_uid == uid) && (sticky || !others_write)) return Error();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Error::New("socket directory " + dir + " may be written by other users (owner " +
                    std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) + ", mode " + mode + ")");
}

std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name) {
  const uid_t uid = ::getuid();
  auto [gid, gerr] = LookupGroup(group_name);
  if (gerr) return {nullptr, gerr};

  if (network != "unix") {
    return {nullptr, Error::New("listen " + network + " " + address + ": unknown network " + network)};
  }
  const std::string dir = DirOf(address);
  Fd dirfd;
  if (Error derr = OpenSocketDir(dir, address, uid, gid, dirfd)) return {nullptr, derr};
  RemoveLeftovers(dirfd.fd);

  // The socket is bound in a private directory, given its owner there and
  // renamed over the path: no other user can swap or link the new file
  // before it is in place, and the path names a listening socket at every
  // moment, also during a reload. Whatever lay at the path goes: a socket
  // file of an earlier run or instance, a file, an empty directory.
  PrivateDir priv(dirfd.fd);
  if (int err = priv.Make()) return {nullptr, ListenError(address, "bind", err)};
  auto [listener, lerr] = UnixListener::Listen(address, ListenBacklog(), priv.SocketPath());
  if (lerr) return {nullptr, lerr};
  // The mode is bind's, 0777 under the umask 0 that Start sets.
  if (::fchownat(priv.fd(), priv.socket_name().c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return {nullptr, Error::PathErrno("chown", address, errno)};
  }
  const size_t slash = address.rfind('/');
  const std::string base = address.substr(slash + 1);  // npos + 1 is 0
  struct stat st{};
  if (::fstatat(dirfd.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd.fd, base.c_str(), AT_REMOVEDIR);  // a non-empty one stays, and the rename fails
  }
  if (::renameat(priv.fd(), priv.socket_name().c_str(), dirfd.fd, base.c_str()) != 0) {
    const int saved = errno;
    // What cannot be replaced fails as a bind at the path would.
    return {nullptr, CannotReplace(saved) ? ListenError(address, "bind", EADDRINUSE) : ListenError(address, "rename", saved)};
  }
  return {std::move(listener), Error()};
}

}  // namespace netroster

// The socket file of the service: made beside its path and renamed over it.
#include "service/socket_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace netroster {

namespace {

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

// A file name for a new socket until it is renamed to its path: unique
// among the instances of this process (the counter) and among processes,
// also those of other pid namespaces that share the directory (the random
// part). Short enough to bind under any directory through /proc/self/fd.
std::string TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  uint64_t random = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  (void)::getrandom(&random, sizeof random, GRND_NONBLOCK);  // the clock when it has nothing yet
  char name[64];
  std::snprintf(name, sizeof name, ".netroster.%d.%llu.%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1) + 1), static_cast<unsigned long long>(random));
  return name;
}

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

std::pair<std::unique_ptr<UnixListener>, Error> ListenSocketFile(const std::string& network, const std::string& address,
                                                                 const std::string& group_name) {
  const uid_t uid = ::getuid();
  auto [gid, gerr] = LookupGroup(group_name);
  if (gerr) return {nullptr, gerr};

  if (network != "unix") {
    return {nullptr, Error::New("listen " + network + " " + address + ": unknown network " + network)};
  }

  const std::string dir = DirOf(address);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    MakeDirs(dir, 0770);
    // Not through a link that replaced the new directory.
    if (::lchown(dir.c_str(), uid, gid) != 0) return {nullptr, Error::PathErrno("chown", dir, errno)};
  }

  // The new socket is made under a temporary name in the same directory,
  // given its owner there and renamed over the path, so that the path names
  // a listening socket at every moment, also during a reload. Whatever lay
  // at the path goes: a socket file of an earlier run or instance, a file,
  // an empty directory.
  auto fail = [&](const char* call, int errnum) {
    return Error::New("listen unix " + address + ": " + call + ": " + ErrnoText(errnum));
  };
  const size_t slash = address.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : address.substr(0, slash);
  const std::string base = address.substr(slash + 1);  // npos + 1 is 0
  const int dirfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return {nullptr, fail("bind", errno)};
  struct DirCloser {
    int fd;
    ~DirCloser() { ::close(fd); }
  } closer{dirfd};
  const std::string tmp = TemporaryName();
  std::string bind_at = parent + "/" + tmp;
  if (bind_at.size() >= sizeof(sockaddr_un::sun_path)) {
    bind_at = "/proc/self/fd/" + std::to_string(dirfd) + "/" + tmp;  // a long path: the same directory
  }
  auto [listener, lerr] = UnixListener::Listen(address, ListenBacklog(), bind_at);
  if (lerr) {
    ::unlinkat(dirfd, tmp.c_str(), 0);  // bound before listen failed
    return {nullptr, lerr};
  }
  // Never through a symbolic link that replaced the name. The mode is
  // bind's, 0777 under the umask 0 that Start sets: a chmod could only go by
  // name, and would follow one.
  if (::fchownat(dirfd, tmp.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    const int saved = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return {nullptr, Error::PathErrno("chown", address, saved)};
  }
  if (::fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, base.c_str(), AT_REMOVEDIR);  // a non-empty one stays, and the rename fails
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, base.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    // What cannot be replaced fails as a bind at the path would.
    return {nullptr, CannotReplace(saved) ? fail("bind", EADDRINUSE) : fail("rename", saved)};
  }
  return {std::move(listener), Error()};
}

}  // namespace netroster

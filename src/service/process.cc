#include "service/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "service/read_file.h"

namespace netroster {

namespace {

const Error& ErrProcessNotExist() {
  static const Error kErr = Error::New("process does not exist");
  return kErr;
}

// The path cleaned of doubled "/" and of "." and ".." elements.
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string ProcPath(int32_t pid, const char* entry) {
  return CleanPath(ProcRoot() + "/" + std::to_string(pid) + "/" + entry);
}

// The last element of a path.
std::string BaseName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

std::string TrimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::pair<uint64_t, Error> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return {0, Error::New("invalid number \"\"")};
  for (char c : s) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
      return {0, Error::New("invalid number \"" + std::string(s) + "\"")};
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return {v, Error()};
}

// True when the root is a mount point: it is not a symbolic link, and its
// parent has another device or the same inode (the file-system root).
bool RootIsMountPoint(const std::string& root) {
  struct stat self{};
  struct stat parent{};
  if (::lstat(root.c_str(), &self) != 0 || S_ISLNK(self.st_mode)) return false;
  if (::lstat(CleanPath(root + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Whether the process exists.
std::pair<bool, Error> ProcessExists(int32_t pid) {
  const std::string root = ProcRoot();
  if (RootIsMountPoint(root)) {
    const std::string dir = CleanPath(root + "/" + std::to_string(pid));
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) return {true, Error()};
    if (errno == ENOENT) return {false, Error()};
    return {false, Error::PathErrno("stat", dir, errno)};
  }
  if (::kill(pid, 0) == 0) return {true, Error()};
  if (errno == ESRCH) return {false, Error()};
  if (errno == EPERM) return {true, Error()};
  return {false, Error::Errno(errno)};
}

long ClockTicks() {
  static const long kTicks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100L;
  }();
  return kTicks;
}

// True inside an LXC or Docker guest, where "btime" is the host's boot time.
bool InContainer() {
  static const bool kGuest = [] {
    if (::access("/.dockerenv", F_OK) == 0) return true;
    auto [env, err] = ReadWholeFile(CleanPath(ProcRoot() + "/1/environ"));
    if (err) return false;
    for (const char* probe : {"container=lxc", "container=docker"}) {
      const std::string needle = std::string(probe);
      const size_t at = env.find(needle);
      if (at != std::string::npos && (at == 0 || env[at - 1] == '\0')) return true;
    }
    return false;
  }();
  return kGuest;
}

// Seconds since the epoch at boot, read from the root; 0 when unknown.
int64_t ReadBootTime(const std::string& root) {
  if (InContainer()) {
    auto [text, err] = ReadWholeFile(CleanPath(root + "/uptime"));
    if (err) return 0;
    const double up = std::strtod(text.c_str(), nullptr);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now - static_cast<int64_t>(up);
  }
  auto [text, err] = ReadWholeFile(CleanPath(root + "/stat"));
  if (err) return 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    if (line.starts_with("btime")) {
      std::string_view rest = line.substr(5);
      const size_t b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) return 0;
      rest = rest.substr(b);
      auto [v, perr] = ParseUint(rest.substr(0, rest.find_first_of(" \t")));
      return perr ? 0 : static_cast<int64_t>(v);
    }
    i = j + 1;
  }
  return 0;
}

// The boot time, read once per thread and root. Both start times that the
// still-running test compares are taken on one connection's thread, so they
// rest on the same figure: read anew each time, the guest's figure (the
// clock minus the uptime, each cut to whole seconds) can differ by a second
// between two readings and make a living process look replaced. A failed
// reading is not kept.
int64_t BootTime() {
  thread_local std::string kept_root;
  thread_local int64_t kept = 0;
  std::string root = ProcRoot();
  if (kept != 0 && root == kept_root) return kept;
  const int64_t t = ReadBootTime(root);
  if (t != 0) {
    kept = t;
    kept_root = std::move(root);
  }
  return t;
}

// The kernel's limit for one argument, its NUL included.
constexpr size_t kMaxArgument = 131072;

// The first argument of an argument list ("cmdline": each argument ended by
// a NUL, the last one's NUL possibly missing), or none when the list holds
// no argument (an empty file or a lone NUL). Read in pieces up to the first
// NUL and no further, since a client's argument list may be megabytes long
// and is read for every request. Where kMaxArgument bytes hold no NUL (a
// process that rewrote its argument memory), they count as the argument.
// Errors read "open PATH: TEXT" or "read PATH: TEXT".
std::pair<std::optional<std::string>, Error> ReadFirstArgument(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, Error::PathErrno("open", path, errno)};
  std::string arg;
  char buf[4096];
  bool ended = false;     // its NUL was read
  bool followed = false;  // and a byte after the NUL
  int err = 0;
  // Past an empty first argument, one more byte tells an empty argument
  // ("\0\0...") from no argument at all ("\0").
  while (err == 0 && !followed && (ended ? arg.empty() : arg.size() < kMaxArgument)) {
    const size_t want = ended ? 1 : std::min(sizeof buf, kMaxArgument - arg.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (ended) {
      followed = true;
      break;
    }
    const char* nul = static_cast<const char*>(std::memchr(buf, '\0', got));
    const size_t len = nul != nullptr ? static_cast<size_t>(nul - buf) : got;
    arg.append(buf, len);
    if (nul != nullptr) {
      ended = true;
      followed = len + 1 < got;
    }
  }
  ::close(fd);
  if (err != 0) return {std::nullopt, Error::PathErrno("read", path, err)};
  if (arg.empty() && !followed) return {std::nullopt, Error()};
  return {std::move(arg), Error()};
}

}  // namespace

std::string ProcRoot() {
  const char* v = std::getenv("HOST_PROC");
  return v != nullptr && v[0] != '\0' ? v : "/proc";
}

std::pair<std::unique_ptr<Process>, Error> Process::New(int32_t pid) {
  if (pid <= 0) return {nullptr, Error::New("invalid pid " + std::to_string(pid))};
  auto [exists, err] = ProcessExists(pid);
  if (err) return {nullptr, err};
  if (!exists) return {nullptr, ErrProcessNotExist()};
  std::unique_ptr<Process> p(new Process(pid));
  p->CreateTime();  // a failure is retried when the time is next needed
  return {std::move(p), Error()};
}

std::pair<std::string, Error> Process::Name() {
  if (!name_.empty()) return {name_, Error()};
  auto [status, err] = ReadWholeFile(ProcPath(pid_, "status"));
  if (err) return {"", err};
  std::string name;
  size_t i = 0;
  while (i < status.size()) {
    size_t j = status.find('\n', i);
    if (j == std::string::npos) j = status.size();
    std::string_view line(status.data() + i, j - i);
    i = j + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view key = line.substr(0, tab);
    while (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (key != "Name") continue;
    name = TrimBlanks(line.substr(tab + 1));
    if (name.size() >= 15) {  // the kernel keeps at most 15 bytes
      auto [first, cerr] = ReadFirstArgument(ProcPath(pid_, "cmdline"));
      if (cerr) return {"", cerr};
      if (first) {
        const std::string base = BaseName(*first);
        name = base.starts_with(name) ? base : *first;
      }
    }
  }
  name_ = name;
  return {name, Error()};
}

std::pair<std::string, Error> Process::Exe() {
  const std::string path = ProcPath(pid_, "exe");
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return {"", Error::PathErrno("readlink", path, errno)};
  target.resize(static_cast<size_t>(n));
  return {target, Error()};
}

std::pair<int64_t, Error> Process::CreateTime() {
  if (create_time_ != 0) return {create_time_, Error()};
  auto [stat, err] = ReadWholeFile(ProcPath(pid_, "stat"));
  if (err) return {0, err};
  const size_t close = stat.rfind(')');
  if (stat.find('(') == std::string::npos || close == std::string::npos) {
    return {0, Error::New("malformed " + ProcPath(pid_, "stat"))};
  }
  // Fields 3 on, after the command name and the blank behind it.
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(std::min(close + 2, stat.size()));
  while (!rest.empty()) {
    const size_t b = rest.find_first_not_of(" \t\n");
    if (b == std::string_view::npos) break;
    rest = rest.substr(b);
    const size_t e = std::min(rest.find_first_of(" \t\n"), rest.size());
    fields.push_back(rest.substr(0, e));
    rest = rest.substr(e);
  }
  constexpr size_t kStartField = 22 - 3;
  if (fields.size() <= kStartField) return {0, Error::New("malformed " + ProcPath(pid_, "stat"))};
  auto [ticks, perr] = ParseUint(fields[kStartField]);
  if (perr) return {0, perr};
  create_time_ = (static_cast<int64_t>(ticks / static_cast<uint64_t>(ClockTicks())) + BootTime()) * 1000;
  return {create_time_, Error()};
}

std::pair<bool, Error> Process::IsRunning() {
  auto [mine, err] = CreateTime();
  if (err) return {false, err};
  auto [fresh, ferr] = New(pid_);
  if (ferr.Is(ErrProcessNotExist())) return {false, Error()};
  if (!fresh) fresh.reset(new Process(pid_));  // other failures are passed over
  auto [theirs, terr] = fresh->CreateTime();
  if (terr) return {false, terr};
  return {mine == theirs, Error()};
}

std::pair<int32_t, Error> connProcessPid(UnixConn& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  bool got = false;
  Error err = conn.Control([&](int fd) {
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Error::Errno(errno);
    got = len == sizeof cred;
    return Error();
  });
  if (err) return {0, err.Prefix("GetsockoptUcred")};
  if (!got) return {0, Error::New("Something went wrong: cred = nil")};
  if (cred.pid == 0) return {0, Error::New("Something went wrong: cred.Pid = 0")};
  return {cred.pid, Error()};
}

std::pair<std::unique_ptr<Process>, Error> ConnProcess(UnixConn& conn) {
  auto [pid, err] = connProcessPid(conn);
  if (err) return {nullptr, err};
  return Process::New(pid);
}

}  // namespace netroster

// The socket file: what it replaces, its owner and mode, its directory, and
// that no other user can reach it before it is in place.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.h"
#include "conn_test_util.h"
#include "require.h"
#include "serve_fixture.h"
#include "service/socket_file.h"

namespace netroster {
namespace {

class SocketFileTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    NETROSTER_REQUIRE(IsRoot("it gives sockets to the groups root and daemon and files to other users"));
    NETROSTER_REQUIRE(GroupExists("daemon", &daemon_gid_));
  }

  gid_t daemon_gid_ = 0;  // the group "daemon", whose members the tests act as
};

// The text with the private directory's name that it holds, when that name
// is well made (".netroster.PID.RANDOM", 16 hex digits), put as "PRIVATE".
std::string WithPrivateName(std::string text) {
  const std::string mark = "private directory ";
  const std::string prefix = ".netroster.";
  const size_t at = text.find(mark + prefix);
  const size_t end = text.find(": ", at);
  if (at == std::string::npos || end == std::string::npos) return text;
  const std::string name = text.substr(at + mark.size(), end - at - mark.size());
  const size_t dot = name.rfind('.');
  const std::string pid = name.substr(prefix.size(), dot - prefix.size());
  const std::string random = name.substr(dot + 1);
  const bool well_made = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
                         random.size() == 16 && random.find_first_not_of("0123456789abcdef") == std::string::npos;
  return well_made ? text.replace(at + mark.size(), name.size(), "PRIVATE") : text;
}

TEST_F(SocketFileTest, WhateverLiesAtThePathIsReplaced) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case kCases[] = {
      {"nothing", [](const std::string&) {}},
      {"a stale socket file",
       [](const std::string& path) {
         auto [l, err] = UnixListener::Listen(path, 1);
         ASSERT_FALSE(err) << err.text();
       }},
      {"a regular file", [](const std::string& path) { std::ofstream(path) << "x"; }},
      {"an empty directory", [](const std::string& path) { fs::create_directory(path); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Acceptor a;
    fs::remove_all(path_);  // the socket of the case before
    c.make(path_);
    ASSERT_FALSE(a.Serve("unix", path_, "root", [](UnixConn&) {}));
    EXPECT_TRUE(fs::is_socket(path_));
    const int fd = Connect(path_);
    EXPECT_GE(fd, 0);
    ::close(fd);
    a.ForTest().acceptList()[0]->Close();
    EXPECT_TRUE(Eventually([&] { return a.ForTest().acceptRoutineWait().Count() == 0; }));
    a.ForTest().acceptRoutineWait().Wait();  // also orders the threads' last steps before a goes
    a.ForTest().connRoutinesWait().Wait();
  }
}

TEST_F(SocketFileTest, ANonEmptyDirectoryAtThePathStays) {
  fs::create_directories(path_ + "/inside");
  EXPECT_EQ(Serve().text(), "listen unix " + path_ + ": bind: address already in use");
  EXPECT_TRUE(fs::is_directory(path_ + "/inside"));
  EXPECT_TRUE(a_.ForTest().acceptList().empty());
  EXPECT_EQ(Names(dir_), std::set<std::string>{"d.sock"});  // no socket left under another name
}

TEST_F(SocketFileTest, APathAtTheLengthLimitIsServed) {
  // 107 bytes, the most a socket address holds, with a one-letter name.
  const std::string sub = dir_ + "/" + std::string(107 - dir_.size() - 3, 'd');
  const std::string path = sub + "/s";
  ASSERT_EQ(path.size(), sizeof(sockaddr_un::sun_path) - 1);
  fs::create_directory(sub);
  ASSERT_FALSE(a_.Serve("unix", path, "root", [](UnixConn&) {}));
  const int fd = Connect(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Names(sub), std::set<std::string>{"s"});
}

TEST_F(SocketFileTest, TheSocketLandsWhereTheKernelResolvesThePath) {
  // link/.. is p2other as the kernel resolves it, and as every client's
  // connect does; the cleaned text would say p2.
  fs::create_directories(dir_ + "/p2");
  fs::create_directories(dir_ + "/p2other/sub");
  fs::create_directory_symlink(dir_ + "/p2other/sub", dir_ + "/p2/link");
  const std::string path = dir_ + "/p2/link/../s.sock";
  ASSERT_FALSE(a_.Serve("unix", path, "root", [](UnixConn&) {}));
  const int fd = Connect(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::is_socket(dir_ + "/p2other/s.sock"));
  EXPECT_EQ(Names(dir_ + "/p2"), std::set<std::string>{"link"});
}

TEST_F(SocketFileTest, PlacementFailuresReadAsTheBindAtThePath) {
  const std::string open_dir = dir_ + "/open";  // another user's, written by everyone
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(open_dir.c_str(), 4321, 4321), 0);
  const std::string refused = " may be written by other users (owner 4321, group 4321, mode 0777)";
  fs::create_directory_symlink("loop", dir_ + "/loop");  // a link to itself
  struct Case {
    const char* name;
    std::string cwd;
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"a trailing slash", "/", dir_ + "/s.sock/", "listen unix " + dir_ + "/s.sock/: bind: address already in use"},
      {"the directory itself", "/", dir_ + "/.", "listen unix " + dir_ + "/.: bind: address already in use"},
      {"through a missing directory", "/", dir_ + "/none/../s.sock",
       "listen unix " + dir_ + "/none/../s.sock: bind: no such file or directory"},
      {"a link to itself", "/", dir_ + "/loop/s.sock",
       "listen unix " + dir_ + "/loop/s.sock: bind: too many levels of symbolic links"},
      {"a refused relative directory", dir_, "open/s.sock", "socket directory open (" + open_dir + ")" + refused},
      {"a refused working directory", open_dir, "s.sock", "socket directory . (" + open_dir + ")" + refused},
  };
  const fs::path cwd = fs::current_path();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::current_path(c.cwd);
    auto [l, err] = ListenSocketFile("unix", c.path, "root");
    fs::current_path(cwd);
    EXPECT_EQ(err.text(), c.want);
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".netroster.")) << e.path();
      EXPECT_FALSE(fs::is_socket(e.symlink_status())) << e.path();
    }
  }
}

// Sets or clears the append-only flag of a directory: its entries can be
// made but neither removed nor renamed.
bool SetAppendOnly(const std::string& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST_F(SocketFileTest, AnAppendOnlyDirectoryIsRefusedBeforeAnythingIsMadeInIt) {
  // No socket there could ever be replaced, nor a private directory removed.
  const std::string ap = dir_ + "/ap";
  fs::create_directory(ap);
  auto [old, err] = UnixListener::Listen(ap + "/old.sock", 1);  // of an earlier run
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(SetAppendOnly(ap, true));
  struct Cleared {
    std::string dir;
    ~Cleared() { SetAppendOnly(dir, false); }
  } cleared{ap};
  for (const char* name : {"new.sock", "old.sock"}) {
    SCOPED_TRACE(name);
    auto [l, lerr] = ListenSocketFile("unix", ap + "/" + name, "root");
    EXPECT_EQ(lerr.text(), "socket directory " + ap + " is append-only: no socket in it could be replaced");
    EXPECT_EQ(Names(ap), std::set<std::string>{"old.sock"});
  }
  const int fd = Connect(ap + "/old.sock");
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST_F(SocketFileTest, InstancesStartingTogetherOnOnePathAllServe) {
  constexpr int kInstances = 8;
  std::vector<Acceptor> acceptors(kInstances);
  std::vector<Error> errors(kInstances);
  std::latch start(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      errors[i] = acceptors[i].Serve("unix", path_, "root", [](UnixConn&) {});
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Error& err : errors) EXPECT_FALSE(err) << err.text();
  const int fd = Connect(path_);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"d.sock"});
  for (Acceptor& a : acceptors) EndListeners(a);
}

// The system calls that change a file's owner, those that rename one and
// those that make a directory, as this architecture numbers them.
const std::vector<long> kChownCalls = {
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
    SYS_fchown, SYS_fchownat};
const std::vector<long> kRenameCalls = {
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
    SYS_renameat2};
const std::vector<long> kMkdirCalls = {
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
    SYS_mkdirat};

// Whether nr names a system call that changes a file's owner.
bool IsChown(uint64_t nr) {
  for (long call : kChownCalls) {
    if (nr == static_cast<uint64_t>(call)) return true;
  }
  return false;
}

// A stop of a traced child at a system call.
struct CallStop {
  pid_t child;
  uint64_t nr;    // the call's number, at its exit too
  bool entering;  // at its entry, else at its exit
  int64_t rval;   // at its exit: what it returned
};

// A child traced from its start (TraceChild).
struct Traced {
  pid_t child = -1;
  std::string refused;  // why the child could not be traced; "" when it was
};

// Starts a child that runs fn, traced from its start: at each stop at a
// system call's entry or exit, at_stop runs while the child waits. Tracing
// ends when at_stop returns false (the child then runs on) or when the
// child ends, whose exit status is then *status. Where the host refuses
// tracing, the child ends before fn and the result says why; no child is
// left stopped.
Traced TraceChild(const std::function<void()>& fn, const std::function<bool(const CallStop&)>& at_stop,
                  int* status = nullptr) {
  const pid_t child = ::fork();
  if (child == 0) {
    // A refusal reaches the parent as the exit status, the error number,
    // where a traced child would have stopped.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(errno);
    ::raise(SIGSTOP);
    fn();
    ::_exit(0);
  }
  if (child < 0) return {-1, "fork: " + ErrnoText(errno)};
  const std::string why = "this test traces a start";
  auto end = [child](const std::string& refused) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return Traced{child, refused};
  };
  int st = 0;
  // WUNTRACED: a child that stopped untraced is seen too, and killed below.
  if (::waitpid(child, &st, WUNTRACED) != child) return end("waitpid: " + ErrnoText(errno));
  if (WIFEXITED(st)) return {child, Refused("ptrace", WEXITSTATUS(st), why)};
  if (!WIFSTOPPED(st)) return {child, "the child to trace was killed by signal " + std::to_string(WTERMSIG(st))};
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
    return end(Refused("ptrace", errno, why));
  }
  uint64_t nr = 0;
  int pass_on = 0;  // a signal of the child's own, delivered on resuming
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, child, nullptr, pass_on) != 0) return end("ptrace: " + ErrnoText(errno));
    if (::waitpid(child, &st, 0) != child) return end("waitpid: " + ErrnoText(errno));
    if (!WIFSTOPPED(st)) break;
    pass_on = WSTOPSIG(st) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(st);
    __ptrace_syscall_info info{};
    if (pass_on != 0 || ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) continue;
    const bool entering = info.op == PTRACE_SYSCALL_INFO_ENTRY;
    if (entering) nr = info.entry.nr;
    if (!entering && info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
    if (!at_stop(CallStop{child, nr, entering, entering ? 0 : info.exit.rval})) {
      ::ptrace(PTRACE_DETACH, child, nullptr, nullptr);
      return {child, ""};
    }
  }
  if (WIFEXITED(st) && status != nullptr) *status = WEXITSTATUS(st);
  return {child, ""};
}

// The name that the process's one listening Unix socket was bound with,
// found among its descriptors; "" when it has none or more than one.
std::string ListenerName() {
  std::string name;
  int listeners = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_un addr{};
    socklen_t addr_len = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 || addr.sun_family != AF_UNIX) {
      continue;
    }
    ++listeners;
    name.assign(addr.sun_path, ::strnlen(addr.sun_path, addr_len - offsetof(sockaddr_un, sun_path)));
  }
  return listeners == 1 ? name : "";
}

// A start at path as a child sends it to the test: its error, or once a
// client connects at path, "listening as NAME" (the name its listener was
// bound with).
std::string StartReport(const std::string& path, const Error& err) {
  if (err) return err.text();
  const int fd = Connect(path);
  if (fd < 0) return "served, but nothing answers at " + path;
  ::close(fd);
  return "listening as " + ListenerName();
}

// What a child sent through the pipe fd, read to its end; fd is closed.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Serves at path, with the group daemon, in a child that the test traces
// (TraceChild); *start_err gets the child's StartReport.
// Returns why the start could not be traced, "" when it was.
std::string TracedServe(const std::string& path, const std::function<bool(const CallStop&)>& at_stop,
                        std::string* start_err = nullptr) {
  if (const testing::AssertionResult group = GroupExists("daemon"); !group) return group.message();
  int out[2];
  if (::pipe(out) != 0) return "pipe: " + ErrnoText(errno);
  const Traced traced = TraceChild(
      [&] {
        auto [l, err] = ListenSocketFile("unix", path, "daemon");
        const std::string text = StartReport(path, err);
        if (::write(out[1], text.data(), text.size()) < 0) ::_exit(1);
      },
      at_stop);
  ::close(out[1]);
  if (traced.child > 0) ::waitpid(traced.child, nullptr, 0);
  const std::string text = ReadToEnd(out[0]);
  if (start_err != nullptr) *start_err = text;
  return traced.refused;
}

TEST_F(SocketFileTest, TheOwnerChangeNeverFollowsALink) {
  // At the first change of owner the new socket is swapped for a symbolic
  // link to a file of another user, as anyone who may write its directory
  // could do.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "x";
  ASSERT_EQ(::chown(victim.c_str(), 4321, 4321), 0);
  bool swapped = false;
  const std::string refused = TracedServe(path_, [&](const CallStop& at) {
    if (at.entering && IsChown(at.nr)) {
      for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (!fs::is_socket(e.symlink_status())) continue;
        fs::remove(e.path());
        fs::create_symlink(victim, e.path());
        swapped = true;
      }
    }
    return !swapped;
  });
  ASSERT_EQ(refused, "");
  ASSERT_TRUE(swapped);
  struct stat vs{};
  ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
  EXPECT_EQ(vs.st_uid, 4321u);
  EXPECT_EQ(vs.st_gid, 4321u);
}

// Runs fn as a member of group gid (user 65534, no other group) in a child
// of its own; fn returns 0 or an error number. "" when it returned 0,
// else what failed.
std::string AsMember(gid_t gid, const std::function<int()>& fn) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(fn());
  }
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child || !WIFEXITED(st)) return "the member's child failed";
  if (WEXITSTATUS(st) == 255) return "setgroups, setgid or setuid to the member";
  return WEXITSTATUS(st) == 0 ? "" : ErrnoText(WEXITSTATUS(st));
}

// 0, or the error number of the call that returned r.
int Errno(int r) { return r == 0 ? 0 : errno; }

// Makes dir owned by root and group gid with exactly that mode.
void MakeDir(const std::string& dir, gid_t gid, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), mode), 0) << dir;
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);  // past the test's umask
  ASSERT_EQ(::chown(dir.c_str(), 0, gid), 0);
}

// Leaves a socket file of that path, with nothing listening.
void MakeSocketFile(const std::string& path) {
  auto [l, err] = UnixListener::Listen(path, 1);
  ASSERT_FALSE(err) << err.text();
}

// Root's directory svc in dir with mode 0700: a socket of the socket's name
// and a file.
void MakeRootsDir(const std::string& svc) {
  MakeDir(svc, 0, 0700);
  MakeSocketFile(svc + "/d.sock");
  std::ofstream(svc + "/notes") << "root's";
}

// Whether svc holds what MakeRootsDir put there, untouched.
void ExpectRootsDir(const std::string& svc) {
  EXPECT_EQ(Names(svc), (std::set<std::string>{"d.sock", "notes"})) << svc;
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(svc + "/d.sock"))) << svc;
}

TEST_F(SocketFileTest, APrivateDirectoryNotAsMadeIsLeftAsItIsAndAnotherMade) {
  // Right after the start's mkdirat of its private directory, what is under
  // that name changes: its mode (as a filesystem that ignored the mode
  // asked for), or a group member renames root's directory svc over it
  // (a directory renamed over an empty one replaces it). The start must
  // neither use nor remove nor write into what is there.
  const gid_t group = daemon_gid_;
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the member reaches the directories below
  struct Case {
    const char* name;
    bool roots_dir;  // root's svc renamed over it by a member, else made 0755
  };
  const Case kCases[] = {
      {"made with another mode", false},
      {"replaced by root's directory that a member renamed over it", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string grp = dir_ + "/grp" + std::to_string(++n);
    MakeDir(grp, group, 0770);
    if (c.roots_dir) MakeRootsDir(grp + "/svc");
    std::string theirs;  // the private directory's name
    std::string report;
    const std::string refused = TracedServe(
        grp + "/d.sock",
        [&](const CallStop& at) {
          if (at.entering || at.rval != 0 || at.nr != SYS_mkdirat) return true;
          for (const std::string& name : Names(grp)) {
            if (!name.starts_with(".netroster.")) continue;
            theirs = grp + "/" + name;
            const std::string failed =
                c.roots_dir ? AsMember(group, [&] { return Errno(::rename((grp + "/svc").c_str(), theirs.c_str())); })
                            : (::chmod(theirs.c_str(), 0755) == 0 ? "" : ErrnoText(errno));
            if (!failed.empty()) ADD_FAILURE() << failed;
          }
          return theirs.empty();
        },
        &report);
    ASSERT_EQ(refused, "");
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(report, "listening as d.sock");
    EXPECT_EQ(Names(grp), (std::set<std::string>{"d.sock", fs::path(theirs).filename()}));
    struct stat st{};
    if (::lstat(theirs.c_str(), &st) != 0) {
      ADD_FAILURE() << theirs << " was removed";
    } else if (c.roots_dir) {
      ExpectRootsDir(theirs);
    } else {
      EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
      EXPECT_EQ(Names(theirs), std::set<std::string>{});
    }
  }
}

TEST_F(SocketFileTest, OnlyWhatIsPlainlyAStartsOwnIsRemovedAsLeftover) {
  // A group member renames a directory in the socket's directory to a
  // leftover's name; the next start removes it only when it is what a
  // killed start leaves.
  const gid_t group = daemon_gid_;
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string grp = dir_ + "/grp";
  MakeDir(grp, group, 0770);
  struct Case {
    const char* name;
    mode_t mode;
    std::set<std::string> sockets;
    std::set<std::string> files;
    bool removed;
  };
  const Case kCases[] = {
      {"root's directory holding a socket and a file", 0700, {"d.sock"}, {"notes"}, false},
      {"root's directory holding a socket of another name", 0700, {"other.sock"}, {}, false},
      {"root's directory holding two sockets", 0700, {"d.sock", "s"}, {}, false},
      {"a directory of another mode holding the socket", 0750, {"d.sock"}, {}, false},
      {"an empty directory of another mode", 0750, {}, {}, false},
      {"a socket directory holding a socket", 0770, {"d.sock"}, {}, false},
      {"an empty socket directory, which only its parent holds when a start left it", 0770, {}, {}, false},
      {"a killed start's private directory", 0700, {"d.sock"}, {}, true},
      {"a killed start's private directory, bound as through /proc", 0700, {"s"}, {}, true},
      {"a killed start's empty private directory", 0700, {}, {}, true},
  };
  const std::string leftover = grp + "/.netroster.1.0000000000000001";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(leftover);
    const std::string svc = grp + "/svc";
    MakeDir(svc, 0, c.mode);
    for (const std::string& name : c.sockets) MakeSocketFile(svc + "/" + name);
    for (const std::string& name : c.files) std::ofstream(svc + "/" + name) << "root's";
    ASSERT_EQ(AsMember(group, [&] { return Errno(::rename(svc.c_str(), leftover.c_str())); }), "");
    auto [l, err] = ListenSocketFile("unix", grp + "/d.sock", "daemon");
    ASSERT_FALSE(err) << err.text();
    if (c.removed) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(leftover))) {
      ADD_FAILURE() << "removed";
      continue;
    }
    std::set<std::string> all = c.files;
    all.insert(c.sockets.begin(), c.sockets.end());
    EXPECT_EQ(Names(leftover), all);
    for (const std::string& name : c.sockets) EXPECT_TRUE(fs::is_socket(fs::symlink_status(leftover + "/" + name)));
  }
}

// A group member's move: renames path to aside and puts in its place a link
// to link_to, or, where link_to is empty, an empty directory of user 65534
// with that mode. "" when done, else what failed.
std::string ReplaceAsMember(const std::string& path, const std::string& aside, const std::string& link_to,
                            mode_t mode) {
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (!ec && !link_to.empty()) fs::create_directory_symlink(link_to, path, ec);
  if (ec) return path + ": " + ec.message();
  if (link_to.empty() && (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0 ||
                          ::chown(path.c_str(), 65534, 65534) != 0)) {
    return "mkdir, chmod or chown " + path + ": " + ErrnoText(errno);
  }
  return "";
}

TEST_F(SocketFileTest, APrivateDirectoryReplacedByAGroupMemberIsLeftToThemAndTheStartServes) {
  // A member of the group, who may write the socket's directory, renames
  // the new private directory aside and puts a file of its own in its
  // place: a link to a directory where root's socket must not land, or a
  // directory of another user.
  const std::string other = dir_ + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool at_lock;  // at the exit of the flock that locked it, else of the mkdirat that made it
    bool link;     // a link to other, else a directory of user 65534
  };
  const Case kCases[] = {
      {"a link to another directory, once it is locked", true, true},
      {"another user's directory, before it is opened", false, false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir_ + "/case" + std::to_string(++n);
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    std::string theirs;  // the private directory's name, now naming the member's file
    std::string report;
    const std::string refused = TracedServe(
        sub + "/d.sock",
        [&](const CallStop& at) {
          if (at.entering || at.rval != 0 || at.nr != static_cast<uint64_t>(c.at_lock ? SYS_flock : SYS_mkdirat)) {
            return true;
          }
          for (const std::string& name : Names(sub)) {
            if (!name.starts_with(".netroster.")) continue;
            theirs = sub + "/" + name;
            const std::string failed = ReplaceAsMember(theirs, sub + "/aside", c.link ? other : "", 0700);
            if (!failed.empty()) ADD_FAILURE() << failed;
          }
          return theirs.empty();
        },
        &report);
    ASSERT_EQ(refused, "");
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(report, "listening as d.sock");
    EXPECT_EQ(Names(other), std::set<std::string>{});
    struct stat st{};
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(theirs), other);
    } else {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
      EXPECT_TRUE(fs::is_empty(theirs));
    }
    // The start removes its own directory wherever it was moved once it
    // held it; one it never opened it cannot tell from the member's.
    std::set<std::string> left = {"d.sock", fs::path(theirs).filename()};
    if (!c.at_lock) left.insert("aside");
    EXPECT_EQ(Names(sub), left);
  }
}

TEST_F(SocketFileTest, AParentReplacedWhileBeingMadeFailsTheStartAndGetsNothing) {
  // The socket is to lie at pub/a/b/s.sock, pub written by root's group, a
  // and b missing. Right after the start makes a, a member of that group
  // renames it aside and puts a file of its own in its place.
  const std::string secret = dir_ + "/secret";
  const std::string victim = secret + "/b";  // root's own
  ASSERT_EQ(::mkdir(secret.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(victim.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0770), 0);  // past the test's umask
  struct Case {
    const char* name;
    bool link;  // a link to secret, else a directory of user 65534
    std::string want;
  };
  const std::string pub = dir_ + "/pub";
  const Case kCases[] = {
      // Opened as a directory without following it.
      {"a link to a directory that holds root's b", true, "chown " + pub + "/a/b: not a directory"},
      {"another user's directory", false,
       "chown " + pub + "/a/b: " + pub + "/a is not the directory just made (owner 65534, group 65534, mode 0755)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(pub);
    // Written by root's group: a member of it may still race the start.
    ASSERT_EQ(::mkdir(pub.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(pub.c_str(), 0775), 0);
    const std::string a = pub + "/a";
    bool swapped = false;
    std::string report;
    const std::string refused = TracedServe(
        a + "/b/s.sock",
        [&](const CallStop& at) {
          if (at.entering || at.rval != 0 ||
              std::find(kMkdirCalls.begin(), kMkdirCalls.end(), static_cast<long>(at.nr)) == kMkdirCalls.end()) {
            return true;
          }
          const std::string failed = ReplaceAsMember(a, pub + "/a.aside", c.link ? secret : "", 0755);
          if (!failed.empty()) ADD_FAILURE() << failed;
          swapped = true;
          return false;
        },
        &report);
    ASSERT_EQ(refused, "");
    ASSERT_TRUE(swapped);
    EXPECT_EQ(report, c.want);
    struct stat st{};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0770);
    EXPECT_EQ(Names(victim), std::set<std::string>{});
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    if (!c.link) {
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_mode, S_IFDIR | 0755);
      EXPECT_EQ(Names(a), std::set<std::string>{});
    }
    EXPECT_EQ(Names(pub + "/a.aside"), std::set<std::string>{});
  }
}

TEST_F(SocketFileTest, StartsInOtherPidNamespacesLeaveEachOthersPrivateDirectory) {
  // Start A is held between bind and rename while start B, in a pid
  // namespace of its own where A's pid names nothing, serves another socket
  // in the same directory; then A goes on. Each stays to answer.
  const std::string path_b = dir_ + "/b.sock";
  // Each process closes the pipe ends it has no use for, so that a read
  // ends once the writers are gone, whether or not they wrote.
  int a_out[2];
  int b_out[2];
  int b_pid[2];  // B's starter: the error of its unshare, then B's pid
  ASSERT_EQ(::pipe(a_out), 0);
  ASSERT_EQ(::pipe(b_out), 0);
  ASSERT_EQ(::pipe(b_pid), 0);
  auto close_end = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  auto report = [](int fd, const Error& err) {
    if (::write(fd, err ? "1" : "0", 1) != 1) ::_exit(1);
    ::pause();
  };
  pid_t a = -1;
  pid_t b = -1;
  // Whatever way the test ends, neither start runs on and no pipe end stays
  // open.
  struct Ended {
    std::function<void()> end;
    ~Ended() { end(); }
  } ended{[&] {
    for (const pid_t pid : {a, b}) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    if (a > 0) ::waitpid(a, nullptr, 0);
    for (int* fd : {&a_out[0], &a_out[1], &b_out[0], &b_out[1], &b_pid[0], &b_pid[1]}) close_end(*fd);
  }};
  bool b_served = false;
  std::string b_refused;  // why B could not start in a pid namespace of its own
  std::set<std::string> while_held;
  const Traced traced = TraceChild(
      [&] {
        for (int* fd : {&a_out[0], &b_out[0], &b_out[1], &b_pid[0], &b_pid[1]}) close_end(*fd);
        auto [l, err] = ListenSocketFile("unix", path_, "root");
        report(a_out[1], err);
      },
      [&](const CallStop& at) {
        if (!at.entering || std::find(kRenameCalls.begin(), kRenameCalls.end(), static_cast<long>(at.nr)) ==
                                kRenameCalls.end()) {
          return true;
        }
        const pid_t m = ::fork();
        if (m == 0) {
          for (int* fd : {&a_out[0], &a_out[1], &b_out[0], &b_pid[0]}) close_end(*fd);
          const int refused = ::unshare(CLONE_NEWPID) == 0 ? 0 : errno;
          if (::write(b_pid[1], &refused, sizeof refused) != sizeof refused || refused != 0) ::_exit(1);
          const pid_t inner = ::fork();  // pid 1 of the new namespace
          if (inner == 0) {
            close_end(b_pid[1]);
            auto [l, err] = ListenSocketFile("unix", path_b, "root");
            report(b_out[1], err);
          }
          ::_exit(::write(b_pid[1], &inner, sizeof inner) == sizeof inner ? 0 : 1);
        }
        if (m < 0) {
          b_refused = "fork: " + ErrnoText(errno);
          return false;
        }
        close_end(b_pid[1]);
        close_end(b_out[1]);
        ::waitpid(m, nullptr, 0);
        int refused = 0;
        char served = 0;
        if (::read(b_pid[0], &refused, sizeof refused) != sizeof refused) {
          b_refused = "B's starter ended before its unshare";
        } else if (refused != 0) {
          b_refused = Refused(UnshareCall(CLONE_NEWPID), refused, "this test starts in a pid namespace of its own");
        } else {
          b_served = ::read(b_pid[0], &b, sizeof b) == sizeof b && ::read(b_out[0], &served, 1) == 1 && served == '0';
        }
        while_held = Names(dir_);
        return false;
      });
  ASSERT_EQ(traced.refused, "");
  a = traced.child;  // set once traced: a refused child is reaped already
  ASSERT_EQ(b_refused, "");
  close_end(a_out[1]);
  char a_served = 0;
  EXPECT_TRUE(::read(a_out[0], &a_served, 1) == 1 && a_served == '0');
  EXPECT_TRUE(b_served);
  EXPECT_EQ(std::count_if(while_held.begin(), while_held.end(), [](const std::string& n) {
              return n.starts_with(".netroster.");
            }),
            1) << "A's private directory while A was held";
  for (const std::string& p : {path_, path_b}) {
    const int fd = Connect(p);
    EXPECT_GE(fd, 0) << p;
    ::close(fd);
  }
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"b.sock", "d.sock"}));
}

TEST_F(SocketFileTest, AnUnknownGroupFailsBeforeThePathIsTouched) {
  std::ofstream(path_) << "old";
  EXPECT_EQ(a_.Serve("unix", path_, "no-such-group-here", [](UnixConn&) {}).text(),
            "group: unknown group no-such-group-here");
  EXPECT_EQ(std::ifstream(path_).get(), 'o');
}

TEST_F(SocketFileTest, AnExistingDirectoryKeepsItsModeAndGroup) {
  const gid_t daemon_gid = daemon_gid_;
  ::chmod(dir_.c_str(), 0701);
  ASSERT_FALSE(a_.Serve("unix", path_, "daemon", [](UnixConn&) {}));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0701u);
  EXPECT_EQ(st.st_gid, ::getgid());
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, daemon_gid);
}

TEST(CheckSocketDirTest, RefusesADirectoryThatOtherUsersMayWriteInto) {
  constexpr uid_t kDaemonUser = 1000;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool refused;
  };
  const Case kCases[] = {
      {"root's, written by root alone", 0, 0, 0755, false},
      {"the daemon user's", kDaemonUser, kDaemonUser, 0700, false},
      {"as the daemon makes it: written by the configured group", 0, 2000, 0770, false},
      {"root's, written by a group root gave that right (root:adm 0775)", 0, 4, 0775, false},
      {"the daemon user's, written by its group", kDaemonUser, 4321, 0770, false},
      {"written by everyone, with the sticky bit", 0, 0, 01777, false},
      {"another user's", 4321, 0, 0700, true},
      {"another user's, with the sticky bit", 4321, 0, 01777, true},
      {"written by everyone", 0, 0, 0777, true},
      {"written by everyone but the owner", 0, 0, 0702, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct stat st{};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(static_cast<bool>(CheckSocketDir("/run/nr", st, kDaemonUser)), c.refused);
  }
  struct stat st{};
  st.st_uid = 4321;
  st.st_gid = 4321;
  st.st_mode = S_IFDIR | 0777;
  EXPECT_EQ(CheckSocketDir("/run/nr", st, kDaemonUser).text(),
            "socket directory /run/nr may be written by other users (owner 4321, group 4321, mode 0777)");
}

TEST_F(SocketFileTest, ARefusedDirectoryIsLeftAsItIs) {
  const std::string nr = dir_ + "/nr";
  ASSERT_EQ(::mkdir(nr.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(nr.c_str(), 0777), 0);  // past the test's umask
  ASSERT_EQ(::chown(nr.c_str(), 4321, 4321), 0);
  std::ofstream(nr + "/d.sock") << "old";
  EXPECT_EQ(a_.Serve("unix", nr + "/d.sock", "root", [](UnixConn&) {}).text(),
            "socket directory " + nr + " may be written by other users (owner 4321, group 4321, mode 0777)");
  EXPECT_EQ(Names(nr), std::set<std::string>{"d.sock"});
  EXPECT_EQ(std::ifstream(nr + "/d.sock").get(), 'o');
  EXPECT_TRUE(a_.ForTest().acceptList().empty());
}

// A member of the configured group, which may write the socket's directory:
// every new entry there it replaces, in one rename, by a hard link to victim
// made beforehand (a directory it first moves aside), as fast as inotify
// tells it; of the new private directories, two of every three (a start
// that makes another gets past it; against a racer that is always first no
// start could get a private directory). Runs as a process of its own (uid
// racer, gid group) until killed, on the given CPU with a real-time priority
// where the system grants one, so that the event of a new entry lets it run
// at once; returns once it watches.
pid_t StartRacer(const std::string& dir, const std::string& victim, uid_t racer, gid_t group, int cpu) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char b;
    const bool watching = pid > 0 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    return watching ? pid : -1;
  }
  // The child: no allocation, the test process may have had threads.
  ::close(ready[0]);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  ::sched_setaffinity(0, sizeof cpus, &cpus);
  const sched_param fifo{.sched_priority = 1};
  ::sched_setscheduler(0, SCHED_FIFO, &fifo);
  if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(racer) != 0) ::_exit(1);
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO) < 0) ::_exit(1);
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  unsigned made = 0;
  char link[32];  // the next hard link to put in place
  char aside[32];
  auto prepare = [&] {
    std::snprintf(link, sizeof link, "link.%u", ++made);
    if (::linkat(AT_FDCWD, victim.c_str(), dirfd, link, 0) != 0) ::_exit(1);
  };
  prepare();
  if (::write(ready[1], "r", 1) != 1) ::_exit(1);
  uint32_t own_move = 0;  // the cookie of the racer's own last rename
  unsigned private_dirs = 0;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) ::_exit(1);
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->len == 0 || std::strncmp(ev->name, "aside.", 6) == 0) continue;
      if (std::strncmp(ev->name, "link.", 5) == 0) {
        if (ev->mask & IN_MOVED_FROM) own_move = ev->cookie;
        continue;
      }
      if ((ev->mask & IN_MOVED_FROM) || ((ev->mask & IN_MOVED_TO) && ev->cookie == own_move)) continue;
      if (std::strncmp(ev->name, ".netroster.", 11) == 0 && ++private_dirs % 3 == 0) continue;
      if (::renameat(dirfd, link, dirfd, ev->name) != 0) {
        std::snprintf(aside, sizeof aside, "aside.%u", made);
        if (::renameat(dirfd, ev->name, dirfd, aside) != 0 || ::renameat(dirfd, link, dirfd, ev->name) != 0) continue;
      }
      prepare();
    }
  }
}

TEST_F(SocketFileTest, AGroupMemberSwappingNewEntriesChangesNoOwner) {
  const gid_t group = daemon_gid_;
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the racer reaches the directories below
  const std::string victim = dir_ + "/victim";  // a third user's file that the racer may write
  std::ofstream(victim) << "x";
  ASSERT_EQ(::chown(victim.c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
  const std::string nr = dir_ + "/nr";  // as the daemon makes it
  ASSERT_EQ(::mkdir(nr.c_str(), 0770), 0);
  ASSERT_EQ(::chmod(nr.c_str(), 0770), 0);
  ASSERT_EQ(::chown(nr.c_str(), 0, group), 0);

  // The reloads run on one CPU with the racer.
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  const pid_t racer = StartRacer(nr, victim, 4322, group, cpu);
  ASSERT_GT(racer, 0);
  struct stat vs{};
  ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
  // A file of the test's own is swapped like any new entry: once it is, the
  // racer has handled every entry before it and polls again.
  auto racer_caught_up = [&] {
    const std::string mark = nr + "/mark";
    std::ofstream(mark) << "m";
    const bool swapped = Eventually([&] {
      struct stat st{};
      return ::stat(mark.c_str(), &st) == 0 && st.st_ino == vs.st_ino;
    });
    ::unlink(mark.c_str());
    return swapped;
  };
  constexpr size_t kReloads = 60;
  std::vector<std::string> failures;
  std::thread([&] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    for (size_t reload = 0; reload < kReloads; ++reload) {
      ASSERT_TRUE(racer_caught_up()) << "the racer stopped at reload " << reload;
      auto [l, err] = ListenSocketFile("unix", nr + "/d.sock", "daemon");
      if (err) failures.push_back(err.text());
    }
  }).join();
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);

  ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
  EXPECT_EQ(vs.st_uid, 4321u);
  EXPECT_EQ(vs.st_gid, 4321u);
  // Reloads got past the private directories swapped away and reached the
  // owner change: most served.
  EXPECT_LT(failures.size(), kReloads / 2) << (failures.empty() ? "" : failures.front());
}

// Makes the kernel answer the given system calls of this process with
// action (a SECCOMP_RET_ value) from now on; false where it refuses.
bool FilterCalls(const std::vector<long>& calls, uint32_t action) {
  std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (long nr : calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Makes the kernel answer every openat of this process with exactly those
// flags (the private directory's open) with action from now on; false
// where it refuses.
bool FilterOpen(uint32_t flags, uint32_t action) {
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
      // The flags' low half.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               offsetof(seccomp_data, args[2]) + (std::endian::native == std::endian::big ? 4 : 0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Serves at path in a child that first runs prepare (false: it could not),
// and returns the child's StartReport.
std::string ServeInChild(const std::string& path, const std::function<bool()>& prepare,
                         const std::string& group = "root") {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (!prepare()) {
      const std::string text = Refused("a namespace, a mount, a seccomp filter or a lower limit", errno,
                                       "this case changes what the start meets");
      ::_exit(::write(out[1], text.data(), text.size()) < 0 ? 1 : 0);
    }
    auto [l, err] = ListenSocketFile("unix", path, group);
    const std::string text = StartReport(path, err);
    ::_exit(::write(out[1], text.data(), text.size()) < 0 ? 1 : 0);
  }
  ::close(out[1]);
  const std::string text = ReadToEnd(out[0]);
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "no child";
  return text;
}

TEST_F(SocketFileTest, APrivateDirectoryThatCannotBeMadeSaysWhyAndGoes) {
  struct Case {
    const char* name;
    bool (*prepare)();
    std::string want;
  };
  const std::string in_dir = "socket directory " + dir_ + ": private directory PRIVATE: ";
  const Case kCases[] = {
      {"out of descriptors at its open",
       [] { return FilterOpen(O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, SECCOMP_RET_ERRNO | EMFILE); },
       in_dir + "open: too many open files"},
      {"no locks", [] { return FilterCalls({SYS_flock}, SECCOMP_RET_ERRNO | ENOLCK); },
       in_dir + "flock: no locks available"},
      {"mkdir fails", [] { return FilterCalls({SYS_mkdirat}, SECCOMP_RET_ERRNO | EMLINK); },
       in_dir + "mkdir: too many links"},
      {"mkdir refused, as the bind would be", [] { return FilterCalls({SYS_mkdirat}, SECCOMP_RET_ERRNO | EACCES); },
       "listen unix " + path_ + ": bind: permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_) << "old";
    EXPECT_EQ(WithPrivateName(ServeInChild(path_, c.prepare)), c.want);
    EXPECT_EQ(Names(dir_), std::set<std::string>{"d.sock"});
    EXPECT_EQ(std::ifstream(path_).get(), 'o');
  }
}

// The text with the descriptor's number in "/proc/self/fd/N/" put as "N".
std::string WithFdAsN(std::string text) {
  const std::string mark = "/proc/self/fd/";
  const size_t at = text.find(mark);
  if (at == std::string::npos) return text;
  const size_t digits = text.find_first_not_of("0123456789", at + mark.size());
  if (digits == std::string::npos || digits == at + mark.size() || text[digits] != '/') return text;
  return text.replace(at + mark.size(), digits - at - mark.size(), "N");
}

// Puts an empty tmpfs over /proc for the calling process, in a mount
// namespace of its own.
bool HideProc() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

TEST_F(SocketFileTest, TheSocketIsBoundThroughThePrivateDirectorysDescriptor) {
  // With "/proc/self/fd/N/" before it, this relative path passes the 108
  // bytes of a socket address.
  const std::string long_name(100, 'n');
  struct Case {
    const char* name;
    bool hide_proc;
    bool refuse_unshare;  // no working directory of the binding thread's own
    std::string path;     // from dir_
    std::string want;
  };
  const Case kCases[] = {
      {"from a working directory of its own", false, false, path_, "listening as d.sock"},
      {"without /proc", true, false, path_, "listening as d.sock"},
      {"through /proc where unshare is refused", false, true, path_, "listening as /proc/self/fd/N/d.sock"},
      {"through /proc, a name too long there", false, true, long_name, "listening as /proc/self/fd/N/s"},
      {"neither", true, true, path_,
       "socket directory " + dir_ +
           ": private directory PRIVATE: bind: unshare(CLONE_FS): operation not permitted, and /proc/self/fd: no such "
           "file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Names(dir_)) fs::remove(dir_ + "/" + name);
    const std::string report = ServeInChild(c.path, [&] {
      return ::chdir(dir_.c_str()) == 0 && (!c.hide_proc || HideProc()) &&
             (!c.refuse_unshare || FilterCalls({SYS_unshare}, SECCOMP_RET_ERRNO | EPERM));
    });
    EXPECT_EQ(WithPrivateName(WithFdAsN(report)), c.want);
    const bool served = c.want.starts_with("listening");
    EXPECT_EQ(Names(dir_), served ? std::set<std::string>{fs::path(c.path).filename()} : std::set<std::string>{});
  }
}

// Starts a child that serves at path and is killed by the kernel at its
// first rename, as between bind and rename; "" once it died so, else why
// not (a refused seccomp filter among others).
std::string StartKilledAtRename(const std::string& path) {
  int refusal[2];  // the error of a refused filter
  if (::pipe(refusal) != 0) return "pipe: " + ErrnoText(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(refusal[0]);
    if (!FilterCalls(kRenameCalls, SECCOMP_RET_KILL_PROCESS)) {
      const int e = errno;
      ::_exit(::write(refusal[1], &e, sizeof e) == sizeof e ? 2 : 3);
    }
    auto [l, err] = ListenSocketFile("unix", path, "root");
    ::_exit(err ? 1 : 0);
  }
  ::close(refusal[1]);
  int st = 0;
  const bool reaped = pid > 0 && ::waitpid(pid, &st, 0) == pid;
  const std::string wait_error = reaped ? "" : "fork or waitpid: " + ErrnoText(errno);
  int e = 0;
  const bool refused = ::read(refusal[0], &e, sizeof e) == sizeof e;
  ::close(refusal[0]);
  if (refused) return Refused("seccomp filter", e, "this test kills a start at its rename");
  if (!reaped) return wait_error;
  if (WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS) return "";
  return "the start was not killed at its rename (wait status " + std::to_string(st) + ")";
}

TEST_F(SocketFileTest, WhatKilledStartsLeftIsRemovedByTheNext) {
  // A private directory that a live start holds stays, whatever its name
  // says of a pid; one that nobody holds goes, though its pid (1) runs.
  const std::string held = ".netroster.1.0123456789abcdef";
  const std::string unheld = ".netroster.1.fedcba9876543210";
  ASSERT_EQ(::mkdir((dir_ + "/" + held).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/" + unheld).c_str(), 0700), 0);
  const int lock = ::open((dir_ + "/" + held).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(StartKilledAtRename(path_), "");
    // It bound its socket before it died, and removed what the one before left.
    int sockets = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) sockets += fs::is_socket(e.symlink_status());
    ASSERT_EQ(sockets, 1);
  }

  ASSERT_FALSE(Serve());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{held, "d.sock"}));
  ::close(lock);
}

TEST_F(SocketFileTest, ADirectoryAboveTheSocketsThatOthersMayWriteFailsTheStart) {
  // The socket is to lie at up/nr/s.sock, nr missing: who may write up
  // decides whether the start makes anything there.
  const gid_t group = daemon_gid_;
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool refused;
  };
  const Case kCases[] = {
      {"root's, written by root alone", 0, 0, 0755, false},
      {"root's, written by root's group, as the daemon makes parents", 0, 0, 0770, false},
      {"written by everyone, with the sticky bit", 0, 0, 01777, false},
      {"root's, written by another group", 0, group, 0770, true},
      {"root's, written by everyone", 0, 0, 0757, true},
      {"another user's", 4321, 0, 0755, true},
      {"another user's, with the sticky bit", 4321, 0, 01777, true},
  };
  const std::string up = dir_ + "/up";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(up);
    MakeDir(up, c.group, c.mode);
    ASSERT_EQ(::chown(up.c_str(), c.owner, c.group), 0);
    auto [l, err] = ListenSocketFile("unix", up + "/nr/s.sock", "daemon");
    if (!c.refused) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(up + "/nr/s.sock")));
      continue;
    }
    struct stat st{};
    ASSERT_EQ(::stat(up.c_str(), &st), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EQ(err.text(), "directory " + up + " above the socket's may be written by other users (owner " +
                              std::to_string(c.owner) + ", group " + std::to_string(c.group) + ", mode " + mode + ")");
    EXPECT_EQ(Names(up), std::set<std::string>{});
  }
}

TEST_F(SocketFileTest, AGroupMembersLinkAboveTheSocketsDirectoryLeadsNowhere) {
  // A member of the group replaces a part above the socket's directory, in
  // a directory the group may write, by a link to root's victim: the start
  // must not make, replace or serve anything there.
  const gid_t group = daemon_gid_;
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string victim = dir_ + "/victim";
  const std::string grp = dir_ + "/grp";
  struct Case {
    const char* name;
    std::string path;
    std::function<void()> before;  // the earlier start's doing, and root's files
    std::function<int()> member;
  };
  const Case kCases[] = {
      {"a parent an earlier start made, replaced by a link", grp + "/a/b/s.sock",
       [&] {
         MakeDir(grp + "/a", 0, 0770);
         MakeDir(grp + "/a/b", group, 0770);
       },
       [&] {
         const std::string a = grp + "/a";
         return ::rename(a.c_str(), (a + ".aside").c_str()) == 0 ? Errno(::symlink(victim.c_str(), a.c_str())) : errno;
       }},
      {"a link before \"..\"", grp + "/sub/../s.sock",
       [&] {
         MakeDir(victim + "/inner", 0, 0700);
         std::ofstream(victim + "/s.sock") << "root's";
       },
       [&] { return Errno(::symlink((victim + "/inner").c_str(), (grp + "/sub").c_str())); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(grp);
    fs::remove_all(victim);
    MakeDir(grp, group, 0770);
    MakeDir(victim, 0, 0700);
    c.before();
    const std::set<std::string> victims = Names(victim);
    ASSERT_EQ(AsMember(group, c.member), "");
    auto [l, err] = ListenSocketFile("unix", c.path, "daemon");
    EXPECT_EQ(err.text(), "directory " + grp + " above the socket's may be written by other users (owner 0, group " +
                              std::to_string(group) + ", mode 0770)");
    EXPECT_EQ(Names(victim), victims);
    EXPECT_FALSE(fs::is_socket(fs::symlink_status(victim + "/s.sock")));
  }
}

TEST_F(SocketFileTest, AStartEndedAtAnyStepLeavesNoSocketDirectoryAndTheNextServes) {
  // The socket is to lie at top/grp/s.sock, both missing. A start killed
  // (as a stop kills it) at each of its system calls, or one that may not
  // change owners, must leave at top/grp nothing or the directory with its
  // group: one without would lock the group out for good. The next start
  // serves there, and no start's temporary is left.
  const gid_t group = daemon_gid_;
  // As the daemon runs: every mode is the one asked for.
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask0;
  const std::string top = dir_ + "/top";
  const std::string grp = top + "/grp";
  const std::string path = grp + "/s.sock";
  // The next start serves, and leaves no temporary anywhere.
  auto next_serves = [&] {
    std::string report;
    ASSERT_EQ(TracedServe(path, [](const CallStop&) { return false; }, &report), "");
    EXPECT_EQ(report, "listening as s.sock");
    struct stat st{};
    ASSERT_EQ(::lstat(grp.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0770);
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".netroster.")) << e.path();
    }
    fs::remove_all(top);
  };

  // Nothing at grp, or the directory with its owner, group and mode.
  auto nothing_or_in_place = [&]() -> testing::AssertionResult {
    struct stat st{};
    if (::lstat(grp.c_str(), &st) != 0) return testing::AssertionSuccess();
    if (st.st_uid == 0 && st.st_gid == group && st.st_mode == (S_IFDIR | 0770)) return testing::AssertionSuccess();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode);
    return testing::AssertionFailure() << grp << ": owner " << st.st_uid << ", group " << st.st_gid << ", mode "
                                       << mode;
  };

  // The start's calls up to its last rename or removal: the socket's
  // rename into place and the private directory's removal.
  int calls = 0;
  int seen = 0;
  ASSERT_EQ(TracedServe(path,
                        [&](const CallStop& at) {
                          if (!at.entering) return true;
                          ++seen;
                          const bool renames = std::find(kRenameCalls.begin(), kRenameCalls.end(),
                                                         static_cast<long>(at.nr)) != kRenameCalls.end();
                          if (renames || at.nr == SYS_unlinkat) calls = seen;
                          return true;
                        }),
            "");
  ASSERT_GT(calls, 0);
  fs::remove_all(top);
  for (int kill_at = 1; kill_at <= calls; ++kill_at) {
    SCOPED_TRACE("killed at call " + std::to_string(kill_at) + " of " + std::to_string(calls));
    int call = 0;
    bool killed = false;
    std::string report;
    ASSERT_EQ(TracedServe(
                  path,
                  [&](const CallStop& at) {
                    if (!at.entering || ++call < kill_at) return true;
                    killed = ::kill(at.child, SIGKILL) == 0;
                    return false;
                  },
                  &report),
              "");
    ASSERT_TRUE(killed);
    EXPECT_EQ(report, "");
    EXPECT_TRUE(nothing_or_in_place());
    next_serves();
    if (HasFailure()) return;  // one call is enough to tell
  }

  SCOPED_TRACE("a start that may not change owners");
  const std::string report = ServeInChild(
      path, [] { return FilterCalls(kChownCalls, SECCOMP_RET_ERRNO | EPERM); }, "daemon");
  EXPECT_EQ(report, "chown " + grp + ": operation not permitted");
  EXPECT_FALSE(fs::exists(fs::symlink_status(grp)));
  next_serves();
}

TEST_F(SocketFileTest, TheSocketsDirectoryJustMadeIsReachedByItsDescriptorWhateverThePathsSpelling) {
  // top is written by root's group (as the daemon makes parents); a member
  // of it replaces the socket's directory, once it is there with its owner,
  // by a link to root's victim. The start serves in the directory it made,
  // wherever that was moved.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  const std::string top = dir_ + "/top";
  const std::string victim = dir_ + "/victim";
  MakeDir(victim, 0, 0700);
  struct Case {
    const char* name;
    std::string path;  // from top
  };
  const Case kCases[] = {
      {"a doubled slash", "grp//s.sock"},
      {"a dot", "grp/./s.sock"},
      {"a dot-dot", "x/../grp/s.sock"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(top);
    MakeDir(top, 0, 0770);
    MakeDir(top + "/x", 0, 0755);
    const std::string grp = top + "/grp";
    bool swapped = false;
    bool chowned = false;  // the start gave it its owner
    std::string report;
    const std::string refused = TracedServe(
        top + "/" + c.path,
        [&](const CallStop& at) {
          chowned = chowned || (!at.entering && IsChown(at.nr));
          struct stat st{};
          if (!chowned || ::lstat(grp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
          const std::string failed = AsMember(0, [&] {
            return ::rename(grp.c_str(), (grp + ".aside").c_str()) == 0 ? Errno(::symlink(victim.c_str(), grp.c_str()))
                                                                         : errno;
          });
          if (!failed.empty()) ADD_FAILURE() << failed;
          swapped = true;
          return false;
        },
        &report);
    ASSERT_EQ(refused, "");
    ASSERT_TRUE(swapped);
    EXPECT_EQ(report, "served, but nothing answers at " + top + "/" + c.path);
    EXPECT_EQ(Names(victim), std::set<std::string>{});
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(grp + ".aside/s.sock")));
  }
}

}  // namespace
}  // namespace netroster

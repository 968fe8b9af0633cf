// The daemon under load, beside what the kernel gives without it and the
// shell way it replaces. Run as root, best through bench/run.sh:
//
//   bench/run.sh [--baseline=REV] [--seconds=S] [--conns=1,8,64,512] [--phases=daemon,floor,private,shell,timeouts|flood|longargs]
//
// It moves itself into a network namespace of its own, makes the sets that
// the sample configuration names (members in each, the host's sets never
// touched), starts the real daemon on that configuration and measures:
//
//   daemon   C connections, each sending one request at a time, over a mix
//            of addresses that hit each list and none: requests per second,
//            latency (median, p99, p99.9), daemon CPU per 1,000 requests,
//            and the TESTs per second that those requests cause;
//   floor    the same TESTs, list by list as batches, sent by C threads over
//            ONE shared netlink socket with the least machinery that sharing
//            needs (whoever waits receives, routing replies by number): the
//            most that one socket gives on this kernel;
//   private  the same with a socket per thread, for reference: the kernel
//            without the one-socket constraint;
//   shell    one `ipset test` process per set tested, in list order until
//            the first hit, one address after the other;
//   flood    (alone, only when named) one well-behaved client's answers per
//            second, by itself and beside 8 clients that send the largest
//            frames of 0xff again and again, reconnecting each time the
//            daemon ends their connection; with the log bytes the daemon
//            writes per byte they send. With --baseline-daemon both daemons
//            are measured in alternating rounds, as in the daemon phase;
//   longargs (alone, only when named) the daemon's memory and answers per
//            second with --longargs-conns connections (default 20) from
//            each of three clients, this program re-executed in a client
//            mode: plain; named "netroster-longargs", of which the kernel
//            keeps 15 bytes, so that the daemon completes the name from the
//            client's argument list, here a short one (longname); and with
//            that name and a 1.5 MB argument list (longargs). Each daemon
//            starts afresh for a round and serves the three in that order.
//            A row per round, daemon and client: answers per second and the
//            daemon's VmRSS before the client, at its highest while the
//            client was connected, and after it left; then per daemon the
//            longname and longargs clients' answers per second as ratios of
//            the plain one's. With --baseline-daemon both daemons take
//            turns by round, each round in the reverse order of the last;
//   timeouts (only when named in --phases) the daemon, and the baseline
//            daemon beside it, with --timeout-sets sets per list (default
//            300), response_timeout_ms = 50 and --timeout-conns connections
//            (default 512) for --timeout-seconds (default 60): many
//            executions time out while their replies are on the way. A row
//            per daemon: answers right, answers that a time-out made "not
//            found", wrong ones, and the daemon's records of a receive
//            buffer that ran over ("no buffer space available").
//
// --baseline-daemon=PATH (what run.sh's --baseline=REV passes) measures a
// second daemon beside the one built here, so that the machine's noise hits
// both alike: both run throughout, and at each connection count they take
// turns in --rounds=N rounds (default 4) of --seconds each, every round in
// the reverse order of the last (baseline, current; current, baseline; ...;
// an even count puts each daemon as often first as second, so that a steady
// drift of the machine's load cancels out).
// The table then has a row per daemon, with the figures of all its rounds
// together and their spread (highest minus lowest round's req/s, over the
// mean), followed by the current daemon's req/s and CPU per 1,000 requests
// as ratios of the baseline's, with the lowest and highest ratio of req/s
// in one round. A wrong, lost or stuck answer of either voids the run.
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/load_harness.h"
#include "ipset/ipset_request.h"

namespace netroster {
namespace {

using load::Clock;
using load::Probe;
using namespace std::chrono_literals;

struct Options {
  double seconds = 5;     // measured time of each daemon run
  double floor_seconds = 3;
  std::vector<int> conns = {1, 8, 64, 512};
  std::string phases = "daemon,floor,private,shell";
  uint32_t members = 1000;  // members per set
  std::string ini = NETROSTER_SOURCE_DIR "/examples/netroster.ini";
  std::string daemon = NETROSTER_DAEMON;
  std::string baseline_daemon;  // measured beside `daemon` when set
  int rounds = 0;               // 0: 4 when comparing, else 1
  int timeout_sets = 300;       // the timeouts phase's sets per list
  int timeout_conns = 512;
  double timeout_seconds = 60;
  int longargs_conns = 20;  // the longargs phase's connections per client
};

bool Has(const std::string& phases, const std::string& p) {
  return ("," + phases + ",").find("," + p + ",") != std::string::npos;
}

// ---- the daemon under load

// One daemon's figures at one connection count, added up over its rounds.
struct DaemonRun {
  int conns = 0;
  double seconds = 0;            // measured time
  uint64_t done = 0, tests = 0;  // requests answered in it, and the TESTs they cause
  double cpu_s = 0;              // daemon CPU seconds in it
  std::vector<uint32_t> lat_ns;  // every measured request's latency
  std::vector<double> round_rps;
  uint64_t wrong = 0, lost = 0, stuck = 0;
  long rss_kib = 0;  // the daemon's VmRSS once the last round's connections ended

  double rps() const { return seconds ? static_cast<double>(done) / seconds : 0; }
  double tests_per_s() const { return seconds ? static_cast<double>(tests) / seconds : 0; }
  double cpu_per_1k() const { return done ? cpu_s / static_cast<double>(done) * 1000.0 : 0; }
  // Percentile p of the latencies, in microseconds; sorts them.
  double LatencyUs(double p) {
    if (!std::is_sorted(lat_ns.begin(), lat_ns.end())) std::sort(lat_ns.begin(), lat_ns.end());
    return load::Percentile(lat_ns, p) / 1000.0;
  }
  // The rounds' requests per second: (highest - lowest) / mean, in percent.
  double SpreadPercent() const {
    if (round_rps.size() < 2) return 0;
    const auto [lo, hi] = std::minmax_element(round_rps.begin(), round_rps.end());
    const double mean =
        std::accumulate(round_rps.begin(), round_rps.end(), 0.0) / static_cast<double>(round_rps.size());
    return mean ? 100 * (*hi - *lo) / mean : 0;
  }
};

// One round: `conns` connections for `seconds`, added to *r.
void RunDaemon(load::DaemonProcess& d, const std::string& socket, const std::vector<Probe>& mix, int conns,
               double seconds, DaemonRun* r) {
  std::vector<std::unique_ptr<load::Conn>> cs;
  for (int i = 0; i < conns; i++) cs.push_back(load::Conn::Dial(socket, 5s));

  struct PerThread {
    std::vector<uint32_t> lat_ns;
    uint64_t done = 0, tests = 0, wrong = 0, lost = 0, stuck = 0;
  };
  std::vector<PerThread> per(conns);
  std::atomic<bool> go{false};
  const auto warm = std::chrono::duration_cast<Clock::duration>(300ms);
  Clock::time_point start, measure_from, end;
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; t++) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      PerThread& me = per[t];
      load::Conn& c = *cs[t];
      if (!c.ok()) {
        me.lost++;
        return;
      }
      me.lat_ns.reserve(1 << 16);
      std::string payload, ip;
      size_t i = static_cast<size_t>(t) * 7919 % mix.size();
      for (;;) {
        const Probe& p = mix[i];
        i = (i + 1) % mix.size();
        const auto t0 = Clock::now();
        if (t0 >= end) break;
        bool timed_out = false;
        if (!c.Send(p.frame) || !c.ReadFrame(&payload, t0 + 10s, &timed_out)) {
          (timed_out ? me.stuck : me.lost)++;
          break;
        }
        const auto t1 = Clock::now();
        int32_t result = 0;
        if (!load::DecodeResponse(payload, &ip, &result) || ip != p.ip || result != p.want) me.wrong++;
        if (t0 >= measure_from && t1 <= end) {
          me.done++;
          me.tests += static_cast<uint64_t>(p.tests);
          me.lat_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(), UINT32_MAX)));
        }
      }
    });
  }
  start = Clock::now();
  measure_from = start + warm;
  end = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_until(measure_from);
  const double cpu0 = d.CpuSeconds();
  std::this_thread::sleep_until(end);
  const double cpu1 = d.CpuSeconds();
  for (auto& th : threads) th.join();

  r->conns = conns;
  uint64_t done = 0;
  for (PerThread& p : per) {
    r->lat_ns.insert(r->lat_ns.end(), p.lat_ns.begin(), p.lat_ns.end());
    done += p.done;
    r->tests += p.tests;
    r->wrong += p.wrong;
    r->lost += p.lost;
    r->stuck += p.stuck;
  }
  r->done += done;
  r->seconds += seconds;
  r->cpu_s += cpu1 - cpu0;
  r->round_rps.push_back(static_cast<double>(done) / seconds);
}

// ---- the kernel floor

// The TEST messages of one probe, one batch per list, serialized once; the
// sequence number (bytes 8..11) is written before each send.
struct ProbeBatches {
  std::vector<std::vector<std::string>> lists;  // [list][set]
  int want_list;                                 // 6 = none
};

std::vector<ProbeBatches> Serialize(const load::Lists& lists, const std::vector<Probe>& mix) {
  std::vector<ProbeBatches> out;
  for (const Probe& p : mix) {
    ProbeBatches b;
    b.want_list = p.list;
    for (int l = 0; l < 6; l++) {
      std::vector<std::string> batch;
      for (const load::SetRef& s : lists.list[l]) {
        if (s.v6 != p.v6) continue;
        IPSetEntry e;
        e.IP = p.v6 ? std::string(reinterpret_cast<const char*>(p.bytes.data()), 16)
                    : std::string(reinterpret_cast<const char*>(p.bytes.data()) + 12, 4);
        batch.push_back(newIpsetTestRequest(s.name, e)->Serialize());
      }
      b.lists.push_back(std::move(batch));
    }
    out.push_back(std::move(b));
  }
  return out;
}

int OpenNetfilterSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 12 /* NETLINK_NETFILTER */);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("netlink socket");
    std::exit(1);
  }
  // Room for every thread's replies: a drop would end the run.
  int want = 16 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
  return fd;
}

bool SendTo(int fd, std::string& msg, uint32_t seq) {
  PutNativeUint32(msg.data() + 8, seq);
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  while (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&k), sizeof k) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Calls f(seq, code) for every final reply in a datagram.
template <typename F>
void ForEachReply(const char* buf, ssize_t n, F f) {
  for (ssize_t off = 0; off + 16 <= n;) {
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf + off);
    if (h->nlmsg_len < 16 || off + static_cast<ssize_t>(h->nlmsg_len) > n) return;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= 20) f(h->nlmsg_seq, static_cast<int32_t>(NativeUint32(buf + off + 16)));
    off += (h->nlmsg_len + 3) & ~3u;
  }
}

// One netlink socket shared by every thread, with the least that sharing
// needs: a thread sends its batch, then, while its replies are not in,
// receives whatever is queued without waiting for a turn, routing every
// reply under one lock to its thread by sequence number (thread << 16 |
// tag). The kernel answers a TEST during its send, so when the queue is
// empty the missing replies are in another receiver's hands: the thread
// sleeps until that receiver has routed them.
class SharedSocketFloor {
 public:
  explicit SharedSocketFloor(int threads) : fd_(OpenNetfilterSocket()), t_(threads) {}
  ~SharedSocketFloor() { ::close(fd_); }
  bool Exchange(int me, std::vector<std::string>& batch) {
    T& t = t_[me];
    {
      std::lock_guard<std::mutex> lock(mu_);
      t.tag = (t.tag + 1) & 0xffff;
      t.hit = false;
      t.left.store(static_cast<int>(batch.size()), std::memory_order_relaxed);
    }
    for (size_t i = 0; i < batch.size(); i++) {
      if (!SendTo(fd_, batch[i], static_cast<uint32_t>(me) << 16 | t.tag)) {
        Fail();
        return false;
      }
    }
    char buf[8192];
    while (t.left.load(std::memory_order_acquire) > 0) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        Fail();  // replies were dropped: they would be waited for in vain
        return false;
      }
      std::unique_lock<std::mutex> lock(mu_);
      if (n < 0) {
        t.done.wait(lock, [&] { return t.left.load(std::memory_order_relaxed) == 0 || failed_; });
        return t.hit;
      }
      ForEachReply(buf, n, [&](uint32_t seq, int32_t code) {
        const size_t who = seq >> 16;
        if (who >= t_.size()) return;
        T& o = t_[who];
        if ((seq & 0xffff) != o.tag || o.left.load(std::memory_order_relaxed) == 0) return;
        if (code == 0) o.hit = true;
        if (o.left.fetch_sub(1, std::memory_order_release) == 1 && &o != &t) o.done.notify_one();
      });
    }
    return t.hit;  // written before the release that ended left
  }
  bool failed() const { return failed_; }

 private:
  struct T {
    uint32_t tag = 0;  // tag and hit under mu_
    bool hit = false;
    std::atomic<int> left{0};  // changed under mu_
    std::condition_variable done;
  };
  void Fail() {
    std::lock_guard<std::mutex> lock(mu_);
    failed_ = true;
    for (T& o : t_) o.done.notify_all();
  }
  const int fd_;
  std::vector<T> t_;
  std::mutex mu_;
  std::atomic<bool> failed_{false};
};

// A socket per thread: send the batch, read its replies.
class PrivateSocketFloor {
 public:
  explicit PrivateSocketFloor(int threads) : seq_(threads, 0) {
    for (int i = 0; i < threads; i++) fds_.push_back(OpenNetfilterSocket());
  }
  ~PrivateSocketFloor() {
    for (int fd : fds_) ::close(fd);
  }
  bool Exchange(int me, std::vector<std::string>& batch) {
    const int fd = fds_[me];
    const uint32_t base = seq_[me] += 64;
    for (size_t i = 0; i < batch.size(); i++) {
      if (!SendTo(fd, batch[i], base + static_cast<uint32_t>(i))) failed_ = true;
    }
    size_t left = batch.size();
    bool hit = false;
    char buf[8192];
    while (left > 0 && !failed_) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno != EINTR) failed_ = true;
        continue;
      }
      ForEachReply(buf, n, [&](uint32_t seq, int32_t code) {
        if (seq - base >= batch.size()) return;
        if (code == 0) hit = true;
        left--;
      });
    }
    return hit;
  }
  bool failed() const { return failed_; }

 private:
  std::vector<int> fds_;
  std::vector<uint32_t> seq_;
  std::atomic<bool> failed_{false};
};

struct FloorRun {
  double tests_per_s = 0;
  uint64_t wrong = 0;
  bool failed = false;
};

// Runs every probe of the mix list by list until its hit, from `threads`
// threads, for `seconds`.
template <typename Floor>
FloorRun RunFloor(Floor& floor, std::vector<ProbeBatches> batches, int threads, double seconds) {
  std::vector<uint64_t> tests(threads), wrong(threads);
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> th;
  for (int t = 0; t < threads; t++) {
    th.emplace_back([&, t, batches]() mutable {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      size_t i = static_cast<size_t>(t) * 7919 % batches.size();
      while (Clock::now() < end && !floor.failed()) {
        ProbeBatches& p = batches[i];
        i = (i + 1) % batches.size();
        int got = 6;
        for (int l = 0; l < 6; l++) {
          if (p.lists[l].empty()) continue;
          tests[t] += p.lists[l].size();
          if (floor.Exchange(t, p.lists[l])) {
            got = l;
            break;
          }
        }
        if (got != p.want_list) wrong[t]++;
      }
    });
  }
  end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& x : th) x.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  FloorRun r;
  r.tests_per_s = static_cast<double>(std::accumulate(tests.begin(), tests.end(), uint64_t{0})) / took;
  r.wrong = std::accumulate(wrong.begin(), wrong.end(), uint64_t{0});
  r.failed = floor.failed();
  return r;
}

// ---- the shell way

// Addresses classified per second by `ipset test` processes, one per set
// tested, in list order until the first hit.
double RunShell(const load::Lists& lists, const std::vector<Probe>& mix, size_t count, const std::string& dir,
                uint64_t* wrong) {
  std::string script;
  std::vector<const Probe*> used;
  for (size_t i = 0; i < count && i < mix.size(); i++) {
    const Probe& p = mix[i];
    used.push_back(&p);
    std::string line;
    for (int l = 0; l < 6; l++) {
      for (const load::SetRef& s : lists.list[l]) {
        if (s.v6 != p.v6) continue;
        line += "{ ipset -q test " + s.name + " " + p.ip + " && echo " + std::to_string(l) + "; } || ";
      }
    }
    script += line + "echo 6\n";
  }
  const std::string path = dir + "/shell.sh";
  std::ofstream(path) << script;
  const auto t0 = Clock::now();
  FILE* sh = ::popen(("sh " + path).c_str(), "r");
  std::string out;
  char buf[256];
  while (sh && std::fgets(buf, sizeof buf, sh)) out += buf;
  if (sh) ::pclose(sh);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::istringstream in(out);
  *wrong = 0;
  for (const Probe* p : used) {
    int got = -1;
    if (!(in >> got) || got != p->list) (*wrong)++;
  }
  return static_cast<double>(used.size()) / took;
}

// ---- a log flood beside a well-behaved client

struct FloodRun {
  double answers_per_s = 0;  // of the well-behaved client
  double sent_per_s = 0;     // bytes the flooders sent
  double logged_per_s = 0;   // bytes the daemon's log grew by
  uint64_t wrong = 0;        // wrong or missing answers
};

// `flooders` clients sending undecodable 65,534-byte frames beside one
// client asking about the mix, one request at a time, for `seconds`.
FloodRun RunFloodRound(const std::string& socket, const std::string& log, const std::vector<Probe>& mix,
                       int flooders, double seconds) {
  const std::string frame = std::string("\xff\xfe") + std::string(65534, '\xff');
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < flooders; t++) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        load::Conn c(socket);  // the daemon ends it after the first frame
        while (c.ok() && !stop.load(std::memory_order_relaxed) && c.Send(frame)) sent += frame.size();
      }
    });
  }
  FloodRun r;
  auto client = load::Conn::Dial(socket, 5s);
  struct stat st0 {}, st1 {};
  ::stat(log.c_str(), &st0);
  const uint64_t sent0 = sent.load();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint64_t answers = 0;
  std::string payload, ip;
  for (size_t i = 0; client->ok() && Clock::now() < end; i = (i + 1) % mix.size()) {
    bool timed_out = false;
    int32_t result = 0;
    if (!client->Send(mix[i].frame) || !client->ReadFrame(&payload, Clock::now() + 10s, &timed_out) ||
        !load::DecodeResponse(payload, &ip, &result) || ip != mix[i].ip || result != mix[i].want) {
      r.wrong++;
      break;
    }
    answers++;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t sent1 = sent.load();
  ::stat(log.c_str(), &st1);
  if (!client->ok()) r.wrong++;
  stop = true;
  for (auto& th : threads) th.join();
  r.answers_per_s = static_cast<double>(answers) / took;
  r.sent_per_s = static_cast<double>(sent1 - sent0) / took;
  r.logged_per_s = static_cast<double>(st1.st_size - st0.st_size) / took;
  return r;
}

// The flood phase on its own; returns the exit status. With a baseline both
// daemons run throughout and take turns, as in the daemon phase, each round
// in the reverse order of the last.
int RunFlood(const Options& o, const std::string& sample, const std::string& key_dir, const std::vector<Probe>& mix,
             const std::string& dir) {
  struct Subject {
    std::string label, binary, socket, log;
    std::unique_ptr<load::DaemonProcess> d;
    FloodRun sum[2];            // 0 and 8 flooders, added up over the rounds
    double lo[2] = {0, 0}, hi[2] = {0, 0};  // lowest and highest round's answers/s
  };
  std::vector<Subject> subjects;
  if (!o.baseline_daemon.empty()) subjects.push_back({"baseline", o.baseline_daemon, "", "", nullptr, {}});
  subjects.push_back({o.baseline_daemon.empty() ? "daemon" : "current", o.daemon, "", "", nullptr, {}});
  const int rounds = o.rounds > 0 ? o.rounds : subjects.size() > 1 ? 4 : 1;
  for (Subject& s : subjects) {
    s.socket = dir + "/" + s.label + ".sock";
    s.log = dir + "/" + s.label + ".log";
    std::ofstream(dir + "/" + s.label + ".ini")
        << load::ReplaceKeys(sample, {{"socket", s.socket}, {"shared_key_file", key_dir + "netroster.key"}});
    s.d = std::make_unique<load::DaemonProcess>(s.binary, dir + "/" + s.label + ".ini", s.log);
    if (!load::Conn::Dial(s.socket, 10s)->ok()) {
      std::fprintf(stderr, "the %s did not start:\n%s", s.label.c_str(), s.d->Log().c_str());
      return 1;
    }
  }
  std::printf("flood: %d round(s) of %g s per daemon and flooder count\n", rounds, o.seconds);
  constexpr int kFlooders[2] = {0, 8};
  uint64_t bad = 0;
  for (int round = 0; round < rounds; round++) {
    for (size_t j = 0; j < subjects.size(); j++) {
      Subject& s = subjects[round % 2 ? subjects.size() - 1 - j : j];
      for (int k = 0; k < 2; k++) {
        const FloodRun r = RunFloodRound(s.socket, s.log, mix, kFlooders[k], o.seconds);
        FloodRun& sum = s.sum[k];
        sum.answers_per_s += r.answers_per_s / rounds;
        sum.sent_per_s += r.sent_per_s / rounds;
        sum.logged_per_s += r.logged_per_s / rounds;
        sum.wrong += r.wrong;
        s.lo[k] = round ? std::min(s.lo[k], r.answers_per_s) : r.answers_per_s;
        s.hi[k] = round ? std::max(s.hi[k], r.answers_per_s) : r.answers_per_s;
      }
    }
  }
  std::printf("\n%9s %9s %12s %19s %11s %11s %9s\n", "daemon", "flooders", "answers/s", "answers/s by round",
              "sent MB/s", "log MB/s", "log/sent");
  for (Subject& s : subjects) {
    for (int k = 0; k < 2; k++) {
      const FloodRun& r = s.sum[k];
      bad += r.wrong;
      std::printf("%9s %9d %12.0f %9.0f - %7.0f %11.1f %11.1f %9.4f\n", s.label.c_str(), kFlooders[k],
                  r.answers_per_s, s.lo[k], s.hi[k], r.sent_per_s / 1e6, r.logged_per_s / 1e6,
                  r.sent_per_s ? r.logged_per_s / r.sent_per_s : 0);
    }
    if (!s.d->Running()) {
      std::fprintf(stderr, "the %s ended:\n%s", s.label.c_str(), s.d->Log().substr(0, 4096).c_str());
      bad++;
    }
  }
  if (bad) std::printf("\nFAULTS: %lu wrong or missing answers, or a daemon ended\n", (unsigned long)bad);
  return bad ? 1 : 0;
}

// ---- time-outs under load

// One daemon under the timeouts phase's load.
struct TimeoutRun {
  uint64_t right = 0;      // the address's own class
  uint64_t timed_out = 0;  // "not found" where a list holds it: a time-out
  uint64_t wrong = 0, lost = 0, stuck = 0;
  size_t overflows = 0;  // "no buffer space available" records
  size_t receive_records = 0;  // every "Receive: ..." record
};

// Runs the daemon `binary` with `sets` sets in each list (alternately IPv4
// and IPv6, `members` members each), a reply time-out of 50 ms and `conns`
// connections for `seconds`. The sets are made here; `dir` holds the ini
// file, socket and log.
TimeoutRun RunTimeouts(const std::string& binary, const std::string& label, const std::string& dir,
                       const std::string& key_file, int sets, int conns, double seconds) {
  constexpr uint32_t kMembers = 16;
  load::Lists lists;
  std::vector<std::pair<std::string, std::string>> keys = {
      {"socket", dir + "/" + label + ".timeouts.sock"}, {"shared_key_file", key_file},
      {"response_timeout_ms", "50"}, {"request_timeout_ms", "0"}, {"user_name", "root"}};
  for (int i = 0; i < 6; i++) {
    std::string names;
    for (int k = 0; k < sets; k++) {
      const bool v6 = k % 2 == 1;
      const std::string name = "nrt.to." + std::to_string(i) + "." + std::to_string(k);
      lists.list[i].push_back({name, v6});
      names += (k ? ", " : "") + (v6 ? "ipv6://" + name : name);
    }
    keys.emplace_back(load::kListKeys[i], names);
  }
  TimeoutRun r;
  if (!load::IpsetRestore(load::SetsScript(lists, kMembers))) {
    std::fprintf(stderr, "could not make the timeouts phase's sets\n");
    r.lost = 1;
    return r;
  }
  const std::vector<Probe> mix = load::MakeMix(lists, 16, kMembers);
  const std::string ini = dir + "/" + label + ".timeouts.ini";
  std::ofstream(ini) << load::ReplaceKeys("", keys);
  load::DaemonProcess d(binary, ini, dir + "/" + label + ".timeouts.log");
  if (!load::Conn::Dial(dir + "/" + label + ".timeouts.sock", 10s)->ok()) {
    std::fprintf(stderr, "the daemon did not start:\n%s", d.Log().c_str());
    r.lost = 1;
    return r;
  }
  std::vector<TimeoutRun> per(conns);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; t++) {
    threads.emplace_back([&, t] {
      TimeoutRun& me = per[t];
      auto c = load::Conn::Dial(dir + "/" + label + ".timeouts.sock", 5s);
      std::string payload, ip;
      for (size_t i = static_cast<size_t>(t) * 7919 % mix.size(); Clock::now() < end; i = (i + 1) % mix.size()) {
        const Probe& p = mix[i];
        bool timed_out = false;
        if (!c->ok() || !c->Send(p.frame) || !c->ReadFrame(&payload, Clock::now() + 10s, &timed_out)) {
          (timed_out ? me.stuck : me.lost)++;
          return;
        }
        int32_t result = 0;
        if (!load::DecodeResponse(payload, &ip, &result) || ip != p.ip) {
          me.wrong++;
        } else if (result == p.want) {
          me.right++;
        } else if (result == load::kNotFound) {
          me.timed_out++;
        } else {
          me.wrong++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const TimeoutRun& p : per) {
    r.right += p.right;
    r.timed_out += p.timed_out;
    r.wrong += p.wrong;
    r.lost += p.lost;
    r.stuck += p.stuck;
  }
  if (!d.Running()) r.lost++;
  std::istringstream log(d.Log());
  for (std::string line; std::getline(log, line);) {
    r.overflows += line.find("no buffer space available") != std::string::npos;
    r.receive_records += line.find("msg=\"Receive:") != std::string::npos;
  }
  return r;
}

// ---- a client with a long argument list

// The process name that makes the daemon look at the client's argument
// list: the kernel keeps 15 bytes of it, and a name of 15 bytes may be cut.
constexpr const char* kLongArgsName = "netroster-longargs";
// The long client's argument list: 1,500 arguments of 1,000 bytes each, NUL
// included, after the client mode's own.
constexpr size_t kLongArgsCount = 1500;
constexpr size_t kLongArgsSize = 1000;

// The client mode: `daemon_bench --longargs-client SOCKET CONNS SECONDS INI
// MEMBERS NAME [ARGUMENTS...]` asks the daemon about the mix from CONNS
// connections for SECONDS, with the process name NAME ("-": its own), and
// prints "answers N wrong N lost N seconds S name NAME cmdline BYTES". The
// arguments after NAME are only there to be long.
int LongArgsClient(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "--longargs-client SOCKET CONNS SECONDS INI MEMBERS NAME [ARGUMENTS...]\n");
    return 2;
  }
  const std::string socket = argv[2];
  const int conns = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const load::Lists lists = load::ParseLists(load::ReadFile(argv[5]));
  const std::vector<Probe> mix = load::MakeMix(lists, 64, static_cast<uint32_t>(std::stoul(argv[6])));
  // Set before any thread starts: the daemon reads the name of the main one.
  if (std::string(argv[7]) != "-") ::prctl(PR_SET_NAME, argv[7], 0, 0, 0);
  std::string name = "?";
  std::istringstream status(load::ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Name:", 0) == 0) name = load::Trim(line.substr(5));
  }
  const size_t cmdline = load::ReadFile("/proc/self/cmdline").size();

  std::vector<std::unique_ptr<load::Conn>> cs;
  for (int i = 0; i < conns; i++) cs.push_back(load::Conn::Dial(socket, 5s));
  std::atomic<uint64_t> answers{0}, wrong{0}, lost{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < conns; t++) {
    threads.emplace_back([&, t] {
      load::Conn& c = *cs[t];
      std::string payload, ip;
      for (size_t i = static_cast<size_t>(t) * 7919 % mix.size(); Clock::now() < end; i = (i + 1) % mix.size()) {
        bool timed_out = false;
        int32_t result = 0;
        if (!c.ok() || !c.Send(mix[i].frame) || !c.ReadFrame(&payload, Clock::now() + 10s, &timed_out)) {
          lost++;
          return;
        }
        if (!load::DecodeResponse(payload, &ip, &result) || ip != mix[i].ip || result != mix[i].want) wrong++;
        answers++;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("answers %lu wrong %lu lost %lu seconds %.3f name %s cmdline %zu\n", (unsigned long)answers.load(),
              (unsigned long)wrong.load(), (unsigned long)lost.load(), took, name.c_str(), cmdline);
  return 0;
}

// One client of the longargs phase against one daemon.
struct LongArgsRun {
  double answers_per_s = 0;
  long before_kib = 0, with_kib = 0, after_kib = 0;  // the daemon's VmRSS
  std::string name;      // the client's process name, as it read it
  size_t cmdline = 0;    // the bytes of its argument list
  uint64_t bad = 0;      // wrong or lost answers, or a client that failed
};

// Runs this program in client mode against the daemon, plain or with the
// long name and argument list, and watches the daemon's memory meanwhile.
LongArgsRun RunLongArgsClient(load::DaemonProcess& d, const std::string& socket, const Options& o, bool long_name,
                              bool long_args) {
  LongArgsRun r;
  std::string self(4096, '\0');
  self.resize(static_cast<size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", self.data(), self.size()))));
  std::vector<std::string> args = {self,   "--longargs-client",     socket, std::to_string(o.longargs_conns),
                                   std::to_string(o.seconds), o.ini, std::to_string(o.members),
                                   long_name ? kLongArgsName : "-"};
  if (long_args) args.insert(args.end(), kLongArgsCount, std::string(kLongArgsSize - 1, 'x'));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const long threads = d.Threads();
  r.before_kib = r.with_kib = d.StatusKiB("VmRSS");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    r.bad = 1;
    return r;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  // The daemon's memory every 50 ms until the client is done.
  std::string report;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[512];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, static_cast<size_t>(n));
    }
    r.with_kib = std::max(r.with_kib, d.StatusKiB("VmRSS"));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  d.WaitForThreads(threads, 5s);  // the connections' threads have ended
  std::this_thread::sleep_for(200ms);
  r.after_kib = d.StatusKiB("VmRSS");

  unsigned long answers = 0, wrong = 0, lost = 0;
  double took = 0;
  char name[64] = "";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(report.c_str(), "answers %lu wrong %lu lost %lu seconds %lf name %63s cmdline %zu", &answers,
                  &wrong, &lost, &took, name, &r.cmdline) != 6 ||
      took <= 0) {
    std::fprintf(stderr, "the longargs client failed (status %d): %s\n", status, report.c_str());
    r.bad = 1;
    return r;
  }
  r.answers_per_s = static_cast<double>(answers) / took;
  r.name = name;
  r.bad = wrong + lost;
  return r;
}

// The longargs phase on its own; returns the exit status.
int RunLongArgs(const Options& o, const std::string& sample, const std::string& key_dir, const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> subjects;  // label, binary
  if (!o.baseline_daemon.empty()) subjects.emplace_back("baseline", o.baseline_daemon);
  subjects.emplace_back(o.baseline_daemon.empty() ? "daemon" : "current", o.daemon);
  const int rounds = o.rounds > 0 ? o.rounds : subjects.size() > 1 ? 4 : 1;
  std::printf("longargs: %d connections per client for %g s, %d round(s) per daemon\n", o.longargs_conns, o.seconds,
              rounds);
  std::printf("\n%6s %9s %9s %19s %9s %11s %11s %11s\n", "round", "daemon", "client", "name", "cmdline",
              "RSS before", "RSS with", "RSS after");
  std::printf("%6s %9s %9s %19s %9s %11s %11s %11s %10s\n", "", "", "", "", "bytes", "KiB", "KiB", "KiB",
              "answers/s");
  uint64_t bad = 0;
  // The clients in the order each daemon serves them.
  constexpr const char* kClients[3] = {"plain", "longname", "longargs"};
  std::map<std::string, std::vector<double>> ratios;  // longargs / plain answers per second, by round
  std::map<std::string, std::vector<double>> name_ratios;  // longname / plain
  for (int round = 0; round < rounds; round++) {
    for (size_t j = 0; j < subjects.size(); j++) {
      const auto& [label, binary] = subjects[round % 2 ? subjects.size() - 1 - j : j];
      const std::string socket = dir + "/" + label + ".longargs.sock";
      const std::string ini = dir + "/" + label + ".longargs.ini";
      std::ofstream(ini) << load::ReplaceKeys(sample,
                                              {{"socket", socket}, {"shared_key_file", key_dir + "netroster.key"}});
      load::DaemonProcess d(binary, ini, dir + "/" + label + ".longargs.log");
      if (!load::Conn::Dial(socket, 10s)->ok()) {
        std::fprintf(stderr, "the %s did not start:\n%s", label.c_str(), d.Log().c_str());
        return 1;
      }
      std::this_thread::sleep_for(200ms);  // the dial's connection has ended
      LongArgsRun r[3];
      for (int k = 0; k < 3; k++) {
        r[k] = RunLongArgsClient(d, socket, o, k > 0, k == 2);
        bad += r[k].bad;
        std::printf("%6d %9s %9s %19s %9zu %11ld %11ld %11ld %10.0f\n", round + 1, label.c_str(), kClients[k],
                    r[k].name.c_str(), r[k].cmdline, r[k].before_kib, r[k].with_kib, r[k].after_kib,
                    r[k].answers_per_s);
        std::fflush(stdout);
      }
      if (r[0].answers_per_s > 0) {
        ratios[label].push_back(r[2].answers_per_s / r[0].answers_per_s);
        name_ratios[label].push_back(r[1].answers_per_s / r[0].answers_per_s);
      }
      if (!d.Running()) {
        std::fprintf(stderr, "the %s ended:\n%s", label.c_str(), d.Log().substr(0, 4096).c_str());
        bad++;
      }
    }
  }
  std::printf("\nanswers/s as a ratio of the plain client's:\n%9s %28s %28s\n", "daemon", "longname (rounds)",
              "longargs (rounds)");
  for (const auto& [label, binary] : subjects) {
    std::printf("%9s", label.c_str());
    for (const std::vector<double>* x : {&name_ratios[label], &ratios[label]}) {
      if (x->empty()) continue;
      const auto [lo, hi] = std::minmax_element(x->begin(), x->end());
      std::printf(" %10.3f (%6.3f - %6.3f)", std::accumulate(x->begin(), x->end(), 0.0) / static_cast<double>(x->size()),
                  *lo, *hi);
    }
    std::printf("\n");
  }
  if (bad) std::printf("\nFAULTS: %lu wrong or lost answers, failed clients, or a daemon that ended\n", (unsigned long)bad);
  return bad ? 1 : 0;
}

// ---- main

std::vector<int> ParseInts(const std::string& s) {
  std::vector<int> out;
  std::istringstream in(s);
  std::string x;
  while (std::getline(in, x, ',')) out.push_back(std::stoi(x));
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&a](const char* key) -> std::optional<std::string> {
      const std::string k = std::string("--") + key + "=";
      if (a.rfind(k, 0) == 0) return a.substr(k.size());
      return std::nullopt;
    };
    if (auto v = val("seconds")) {
      o.seconds = std::stod(*v);
      o.floor_seconds = std::min(o.floor_seconds, o.seconds);
    } else if (auto v2 = val("conns")) {
      o.conns = ParseInts(*v2);
    } else if (auto v3 = val("phases")) {
      o.phases = *v3;
    } else if (auto v4 = val("members")) {
      o.members = static_cast<uint32_t>(std::stoul(*v4));
    } else if (auto v5 = val("ini")) {
      o.ini = *v5;
    } else if (auto v6 = val("daemon")) {
      o.daemon = *v6;
    } else if (auto v7 = val("baseline-daemon")) {
      o.baseline_daemon = *v7;
    } else if (auto v8 = val("rounds")) {
      o.rounds = std::stoi(*v8);
    } else if (auto v9 = val("timeout-sets")) {
      o.timeout_sets = std::stoi(*v9);
    } else if (auto v10 = val("timeout-conns")) {
      o.timeout_conns = std::stoi(*v10);
    } else if (auto v11 = val("timeout-seconds")) {
      o.timeout_seconds = std::stod(*v11);
    } else if (auto v12 = val("longargs-conns")) {
      o.longargs_conns = std::stoi(*v12);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

std::string MachineLine() {
  std::string model = "unknown CPU";
  std::istringstream cpu(load::ReadFile("/proc/cpuinfo"));
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.rfind("model name", 0) == 0) {
      model = load::Trim(line.substr(line.find(':') + 1));
      break;
    }
  }
  std::string kernel = load::Trim(load::ReadFile("/proc/sys/kernel/osrelease"));
  if (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " + kernel;
}

int Main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--longargs-client") return LongArgsClient(argc, argv);
  const Options o = ParseOptions(argc, argv);
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare: %s (run as root)\n", std::strerror(errno));
    return 1;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string sample = load::ReadFile(o.ini);
  const load::Lists lists = load::ParseLists(sample);
  if (!load::IpsetRestore(load::SetsScript(lists, o.members))) {
    std::fprintf(stderr, "could not make the sets\n");
    return 1;
  }
  const std::vector<Probe> mix = load::MakeMix(lists, 64, o.members);
  double mean_tests = 0;
  for (const Probe& p : mix) mean_tests += p.tests;
  mean_tests /= static_cast<double>(mix.size());

  char tmpl[] = "/tmp/netroster_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string key_dir = o.ini.substr(0, o.ini.rfind('/') + 1);

  // The daemons measured: this build's alone, or a baseline's and this one.
  struct Subject {
    std::string label;  // empty when alone
    std::string binary;
    std::string socket;
    std::unique_ptr<load::DaemonProcess> d;
    std::vector<DaemonRun> runs;  // one per connection count
    long peak_kib = -1;
  };
  std::vector<Subject> subjects;
  if (o.baseline_daemon.empty()) {
    subjects.push_back({"", o.daemon, dir + "/d.sock", nullptr, {}, -1});
  } else {
    subjects.push_back({"baseline", o.baseline_daemon, dir + "/baseline.sock", nullptr, {}, -1});
    subjects.push_back({"current", o.daemon, dir + "/current.sock", nullptr, {}, -1});
  }
  const bool compare = subjects.size() > 1;
  const int rounds = o.rounds > 0 ? o.rounds : compare ? 4 : 1;

  std::printf("machine: %s\n", MachineLine().c_str());
  std::printf("lists: %s, %u members per set; mix: %zu addresses, %.2f TESTs per request\n", o.ini.c_str(),
              o.members, mix.size(), mean_tests);

  if (Has(o.phases, "longargs")) {
    const int status = RunLongArgs(o, sample, key_dir, dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
  }

  if (Has(o.phases, "flood")) {
    const int status = RunFlood(o, sample, key_dir, mix, dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
  }

  if (Has(o.phases, "daemon")) {
    for (Subject& s : subjects) {
      const std::string name = s.label.empty() ? "d" : s.label;
      std::ofstream(dir + "/" + name + ".ini")
          << load::ReplaceKeys(sample, {{"socket", s.socket}, {"shared_key_file", key_dir + "netroster.key"}});
      s.d = std::make_unique<load::DaemonProcess>(s.binary, dir + "/" + name + ".ini", dir + "/" + name + ".log");
      if (compare) {
        std::printf("%s daemon pid %d: %s\n", s.label.c_str(), static_cast<int>(s.d->pid()), s.binary.c_str());
      } else {
        std::printf("daemon pid %d\n", static_cast<int>(s.d->pid()));
      }
    }
    if (compare) {
      std::printf("rounds: %d of %g s per daemon and connection count, in alternating order\n", rounds, o.seconds);
    }
    std::fflush(stdout);
    for (Subject& s : subjects) {
      if (!load::Conn::Dial(s.socket, 10s)->ok()) {
        std::fprintf(stderr, "the %sdaemon did not start:\n%s", compare ? (s.label + " ").c_str() : "",
                     s.d->Log().c_str());
        return 1;
      }
    }
    // Both daemons run throughout, the idle one waiting for connections;
    // each round reverses the order of the last, so that a drift of the
    // machine's load weighs on both alike.
    for (int c : o.conns) {
      for (Subject& s : subjects) s.runs.emplace_back().conns = c;
      for (int round = 0; round < rounds; round++) {
        for (size_t j = 0; j < subjects.size(); j++) {
          Subject& s = subjects[round % 2 ? subjects.size() - 1 - j : j];
          if (!s.d->Running()) {
            s.runs.back().lost += static_cast<uint64_t>(c);  // void already; no need to wait for dials
            continue;
          }
          RunDaemon(*s.d, s.socket, mix, c, o.seconds, &s.runs.back());
          std::this_thread::sleep_for(500ms);  // the closed connections' threads end
        }
      }
      for (Subject& s : subjects) s.runs.back().rss_kib = s.d->StatusKiB("VmRSS");
    }
    for (Subject& s : subjects) {
      s.peak_kib = s.d->StatusKiB("VmHWM");
      if (!s.d->Running()) {
        std::fprintf(stderr, "the %sdaemon ended:\n%s", compare ? (s.label + " ").c_str() : "", s.d->Log().c_str());
      }
      s.d.reset();  // the floor is measured without it
    }
  }

  const std::vector<ProbeBatches> batches = Serialize(lists, mix);
  std::map<int, FloorRun> floor, priv;
  for (int c : o.conns) {
    if (Has(o.phases, "floor")) {
      SharedSocketFloor f(c);
      floor[c] = RunFloor(f, batches, c, o.floor_seconds);
    }
    if (Has(o.phases, "private")) {
      PrivateSocketFloor f(c);
      priv[c] = RunFloor(f, batches, c, o.floor_seconds);
    }
  }

  // Each daemon's own sets and socket: the daemons run one after the other.
  std::vector<std::pair<std::string, TimeoutRun>> timeouts;
  if (Has(o.phases, "timeouts")) {
    for (const Subject& s : subjects) {
      const std::string label = s.label.empty() ? "d" : s.label;
      timeouts.emplace_back(label, RunTimeouts(s.binary, label, dir, key_dir + "netroster.key", o.timeout_sets,
                                               o.timeout_conns, o.timeout_seconds));
    }
  }

  double shell_rps = 0;
  uint64_t shell_wrong = 0;
  if (Has(o.phases, "shell")) shell_rps = RunShell(lists, mix, 140, dir, &shell_wrong);

  std::printf("\n%6s", "conns");
  if (compare) std::printf(" %8s", "daemon");
  std::printf(" %10s", "req/s");
  if (compare) std::printf(" %7s", "spread");
  std::printf(" %9s %9s %9s %11s %12s %12s %8s %8s %9s %9s\n", "p50 us", "p99 us", "p99.9 us", "CPU s/1k",
              "daemon T/s", "floor T/s", "d/floor", "d/shell", "private", "RSS KiB");
  for (size_t k = 0; k < o.conns.size(); k++) {
    const int c = o.conns[k];
    const double fl = floor.count(c) ? floor[c].tests_per_s : 0;
    const double pv = priv.count(c) ? priv[c].tests_per_s : 0;
    for (Subject& s : subjects) {
      DaemonRun* r = k < s.runs.size() ? &s.runs[k] : nullptr;
      std::printf("%6d", c);
      if (compare) std::printf(" %8s", s.label.c_str());
      std::printf(" %10.0f", r ? r->rps() : 0);
      if (compare) std::printf(" %6.1f%%", r ? r->SpreadPercent() : 0);
      std::printf(" %9.1f %9.1f %9.1f %11.4f %12.0f %12.0f %7.0f%% %8.0f %9.0f %9ld\n", r ? r->LatencyUs(50) : 0,
                  r ? r->LatencyUs(99) : 0, r ? r->LatencyUs(99.9) : 0, r ? r->cpu_per_1k() : 0,
                  r ? r->tests_per_s() : 0, fl, r && fl ? 100 * r->tests_per_s() / fl : 0,
                  r && shell_rps ? r->rps() / shell_rps : 0, pv, r ? r->rss_kib : 0);
    }
  }
  if (compare && !subjects[0].runs.empty()) {
    std::printf("\ncurrent / baseline:\n%6s %10s %11s %17s\n", "conns", "req/s", "CPU s/1k", "req/s by round");
    for (size_t k = 0; k < o.conns.size(); k++) {
      const DaemonRun& b = subjects[0].runs[k];
      const DaemonRun& n = subjects[1].runs[k];
      // A round's two runs follow each other, so their ratio is the least
      // touched by a change of the machine's load.
      double lo = 0, hi = 0;
      for (size_t i = 0; i < b.round_rps.size() && i < n.round_rps.size(); i++) {
        const double x = b.round_rps[i] ? n.round_rps[i] / b.round_rps[i] : 0;
        lo = i ? std::min(lo, x) : x;
        hi = i ? std::max(hi, x) : x;
      }
      std::printf("%6d %10.3f %11.3f %8.3f - %.3f\n", o.conns[k], b.rps() ? n.rps() / b.rps() : 0,
                  b.cpu_per_1k() ? n.cpu_per_1k() / b.cpu_per_1k() : 0, lo, hi);
    }
  }
  if (!timeouts.empty()) {
    std::printf("\ntime-outs: %d sets per list, response_timeout_ms = 50, %d connections, %g s\n%9s %10s %10s %7s %6s %6s %10s %9s\n",
                o.timeout_sets, o.timeout_conns, o.timeout_seconds, "daemon", "right", "timed out", "wrong", "lost",
                "stuck", "overflows", "Receive:");
    for (const auto& [label, r] : timeouts) {
      std::printf("%9s %10lu %10lu %7lu %6lu %6lu %10zu %9zu\n", label.c_str(), (unsigned long)r.right,
                  (unsigned long)r.timed_out, (unsigned long)r.wrong, (unsigned long)r.lost, (unsigned long)r.stuck,
                  r.overflows, r.receive_records);
    }
  }
  if (shell_rps) std::printf("\nshell way: %.1f requests/s (one ipset process per set tested)\n", shell_rps);
  for (const Subject& s : subjects) {
    if (s.peak_kib < 0) continue;
    std::printf("%s%sdaemon peak resident memory (VmHWM): %ld KiB\n", s.label.c_str(), compare ? " " : "",
                s.peak_kib);
  }

  // Every figure above is void if an answer was wrong or a run broke.
  uint64_t bad = shell_wrong;
  for (const Subject& s : subjects) {
    for (const DaemonRun& r : s.runs) bad += r.wrong + r.lost + r.stuck;
  }
  for (auto& [c, r] : floor) bad += r.wrong + r.failed;
  for (auto& [c, r] : priv) bad += r.wrong + r.failed;
  // A baseline's overflows are what the phase shows; the current daemon's void the run.
  for (const auto& [label, r] : timeouts) bad += r.wrong + r.lost + r.stuck + (label == "baseline" ? 0 : r.overflows);
  if (bad) {
    std::printf("\nFAULTS:");
    for (const Subject& s : subjects) {
      for (const DaemonRun& r : s.runs) {
        std::printf(" %s@%d wrong=%lu lost=%lu stuck=%lu;", compare ? s.label.c_str() : "daemon", r.conns,
                    (unsigned long)r.wrong, (unsigned long)r.lost, (unsigned long)r.stuck);
      }
    }
    for (auto& [c, r] : floor) std::printf(" floor@%d wrong=%lu failed=%d;", c, (unsigned long)r.wrong, r.failed);
    for (auto& [c, r] : priv) std::printf(" private@%d wrong=%lu failed=%d;", c, (unsigned long)r.wrong, r.failed);
    std::printf(" shell wrong=%lu\n", (unsigned long)shell_wrong);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return bad ? 1 : 0;
}

}  // namespace
}  // namespace netroster

int main(int argc, char** argv) { return netroster::Main(argc, argv); }

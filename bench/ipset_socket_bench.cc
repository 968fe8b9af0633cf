// Executions per second of batches of eight ipset TESTs: one shared factory
// used by 1, 8 and 64 threads (each reusing one batch, or making a new batch
// for each execution), against the same work done synchronously
// (send one, wait for its reply, send the next) on a private socket per
// thread. Run as root:
//
//   build/release/bench/ipset_socket_bench
//
// It moves itself into a network namespace of its own and makes its sets
// there, so the host's sets are never touched.
#include <arpa/inet.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipset/ipset_error.h"
#include "ipset/ipset_request.h"
#include "ipset/ipset_socket.h"

namespace netroster {
namespace {

constexpr int kBatch = 8;

// Half members of bench4, half not.
std::vector<std::unique_ptr<NetlinkRequest>> Requests(int salt) {
  std::vector<std::unique_ptr<NetlinkRequest>> out;
  for (int i = 0; i < kBatch; i++) {
    const int x = (salt * kBatch + i) % 256;
    uint8_t ip[4] = {10, 9, 0, static_cast<uint8_t>(x)};
    IPSetEntry e;
    e.IP = std::string(reinterpret_cast<char*>(ip), 4);
    out.push_back(newIpsetTestRequest("bench4", e));
  }
  return out;
}

IPSetSocketFactory* SharedFactory() {
  static IPSetSocketFactory* f = [] {
    auto [factory, err] = NewIPSetSocket();
    if (err) {
      std::fprintf(stderr, "NewIPSetSocket: %s\n", err.text().c_str());
      std::exit(1);
    }
    return factory.release();  // lives as long as the process
  }();
  return f;
}

void BM_SharedFactory(benchmark::State& state) {
  IPSetSocketFactory* f = SharedFactory();
  auto batch = f->NewBatch();
  int salt = state.thread_index();
  for (auto _ : state) {
    batch->Reset();
    batch->AddRequest(Requests(salt++));
    if (Error err = batch->Execute()) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A new batch for each execution, as the service makes one per client
// request: the batch's record in the factory changes hands every time.
void BM_SharedFactoryNewBatch(benchmark::State& state) {
  IPSetSocketFactory* f = SharedFactory();
  int salt = state.thread_index();
  for (auto _ : state) {
    auto batch = f->NewBatch();
    batch->AddRequest(Requests(salt++));
    if (Error err = batch->Execute()) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Sends one request and reads until its final reply, whose outcome goes to
// *outcome; returns a failure of the exchange itself.
Error Exchange(NetlinkSocket& sock, NetlinkRequest& req, uint32_t seq, Error* outcome) {
  req.hdr.Seq = seq;
  if (Error err = sock.Send(req)) return err;
  for (;;) {
    auto [d, err] = sock.Receive();
    if (err) return err;
    for (const NetlinkMessage& m : d.msgs) {
      if (m.Header.Seq != seq) continue;
      if (m.Header.Type == NLMSG_ERROR || m.Header.Type == NLMSG_DONE) {
        if (m.Data.size() < 4) return Error::Errno(EBADMSG);
        *outcome = IpsetReplyError(static_cast<int32_t>(NativeUint32(m.Data.data())));
        return Error();
      }
    }
  }
}

void BM_PrivateSocketLoop(benchmark::State& state) {
  auto [sock, err] = GetNetlinkSocket(kNetlinkNetfilter);
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  uint32_t seq = 1;
  int salt = state.thread_index();
  for (auto _ : state) {
    auto reqs = Requests(salt++);
    std::vector<Error> outcomes(reqs.size());
    for (size_t i = 0; i < reqs.size(); i++) {
      if (Error e = Exchange(*sock, *reqs[i], seq++, &outcomes[i])) {
        state.SkipWithError(e.text().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(outcomes);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SharedFactory)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_SharedFactoryNewBatch)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_PrivateSocketLoop)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

bool MakeSets() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare: %s (run as root)\n", std::strerror(errno));
    return false;
  }
  std::string script = "create bench4 hash:ip family inet\n";
  for (int x = 0; x < 256; x += 2) script += "add bench4 10.9.0." + std::to_string(x) + "\n";
  FILE* p = popen("ipset restore", "w");
  if (p == nullptr) return false;
  std::fputs(script.c_str(), p);
  return pclose(p) == 0;
}

}  // namespace
}  // namespace netroster

int main(int argc, char** argv) {
  if (!netroster::MakeSets()) {
    std::fprintf(stderr, "could not make the benchmark's sets\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

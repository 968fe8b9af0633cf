// The shared ipset socket: many threads run their ipset requests as batches
// over one netlink socket, whose replies are routed by their sequence number
// to the batch and request that they answer.
//
//   auto [factory, err] = NewIPSetSocket();
//   auto batch = factory->NewBatch();
//   batch->AddRequest(newIpsetTestRequest("whitelist", entry));
//   if (Error err = batch->Execute(); !err) { ... batch->Errors()[0] ... }
//
// Threads: any number execute batches (each batch on one thread at a time);
// any thread may Cancel a batch; the reader thread receives; timer threads
// fire deadlines. An executing thread receives and routes replies itself
// right after sending, so several threads may be receiving at once.
//
// States: normal; recovering (replies were lost: nothing is registered until
// the queue has been emptied, then the lost requests go out again under new
// numbers); broken (the socket cannot be read: every execution fails with
// that error); stopping (the destructor runs).
//
// No hang: while any execution waits for a reply, some thread is receiving.
// An execution receives until its replies are in or the queue is empty, and
// only then parks; the reader receives while an execution is parked or waits
// for room, or a recovery runs. ReplyReceiver::WakeReaderIfNeededLocked,
// called by each of those changes, keeps the rule.
//
// Replies are never lost for good: the socket's receive buffer is sized for
// every reply that may be outstanding, the factory keeps at most that many
// requests in flight, and should the kernel still drop replies the requests
// that were outstanding are sent again under new numbers.
#ifndef NETROSTER_IPSET_IPSET_SOCKET_H_
#define NETROSTER_IPSET_IPSET_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/timer.h"
#include "common/wait_group.h"
#include "ipset/batch_deadlines.h"
#include "ipset/in_flight.h"
#include "ipset/reply_receiver.h"
#include "ipset/seq_table.h"
#include "netlink/netlink_request.h"
#include "netlink/netlink_socket.h"

namespace netroster {

// The batch error of a cancelled execution; each is one shared value, so
// callers may compare with Error::Is.
extern const Error IPSetSocketBatchErrCanceled;  // "canceled"
extern const Error IPSetSocketBatchErrTimeout;   // "timeout"

// Sends one request: the shared socket's Send, or a test's stand-in.
using IPSetSendFunc = std::function<Error(NetlinkRequest&)>;

// How a factory is set up. The defaults are the service's.
struct IPSetSocketOptions {
  // Receive buffer to ask of the kernel, in bytes; 0 = room for
  // kIPSetMaxInFlight replies.
  int receive_buffer = 0;
  // Most requests in flight at once; 0 = as many replies as the granted
  // receive buffer holds.
  uint32_t max_in_flight = 0;
  // The first sequence number handed out.
  uint32_t first_seq = 1;
  // Where deadlines are armed; nullptr = TimerService::Default().
  TimerService* timers = nullptr;
};

// Most requests one factory keeps in flight.
constexpr uint32_t kIPSetMaxInFlight = 4096;
// Receive-buffer bytes set aside per outstanding reply. The kernel charges
// one TEST reply 832 bytes on x86-64; the rest is margin.
constexpr int kIPSetReplyBudget = 2048;
// How often the requests of one execution are sent again after replies were
// lost, before the execution fails with the receive error.
constexpr int kIPSetMaxResends = 16;

class IPSetSocketBatch;

// One shared NETLINK_NETFILTER socket with its reply reader. It must outlive
// every batch made from it. It numbers, registers and admits requests and
// routes replies; receiving is its ReplyReceiver's.
class IPSetSocketFactory final : private ReplyReceiver::Owner {
 public:
  // Ends the reader. No batch may be executing.
  ~IPSetSocketFactory();
  IPSetSocketFactory(const IPSetSocketFactory&) = delete;
  IPSetSocketFactory& operator=(const IPSetSocketFactory&) = delete;

  // The deadline of executions that start afterwards; 0 = none, negative =
  // passed at once.
  void SetTimeout(std::chrono::nanoseconds timeout) NETROSTER_EXCLUDES(mu_);

  // A new idle batch bound to this factory. Takes no lock, reserves nothing.
  std::shared_ptr<IPSetSocketBatch> NewBatch();

  // The batch whose outstanding request carries seq, or nullptr.
  std::shared_ptr<IPSetSocketBatch> GetBatch(uint32_t seq) NETROSTER_EXCLUDES(mu_);

  // The port id of the socket.
  uint32_t Pid() const { return pid_; }
  // The current bound on requests in flight.
  uint32_t MaxInFlight() NETROSTER_EXCLUDES(mu_);

  // What only tests reach; the service never calls it.
  class TestPeer;
  TestPeer ForTest();

 private:
  friend class IPSetSocketBatch;
  friend std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocket(const IPSetSocketOptions&);
  friend std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketForTest(uint32_t, IPSetSendFunc,
                                                                                      IPSetReceiver,
                                                                                      const IPSetSocketOptions&);
  friend std::unique_ptr<IPSetSocketFactory> NewIPSetSocketWithoutReaderForTest(uint32_t, IPSetSendFunc,
                                                                                const IPSetSocketOptions&);

  // nl may be null (a test's stand-ins); limit is the ceiling on requests
  // in flight.
  IPSetSocketFactory(std::unique_ptr<NetlinkSocket> nl, uint32_t pid, IPSetSendFunc send, IPSetReceiver source,
                     uint32_t limit, const IPSetSocketOptions& opts);

  // Handles one received datagram: drops it when it is not from the kernel,
  // else routes each reply message to its request, under the lock once.
  void HandleDatagram(const NetlinkDatagram& d) NETROSTER_EXCLUDES(mu_);

  // Ends a request: drops its entry and lets a waiting execution in.
  void FinishLocked(size_t slot) NETROSTER_REQUIRES(mu_);
  // Waits until every registered request of b is finished: receives and
  // routes queued datagrams until b's replies are in; parks when the queue
  // is empty before that.
  void AwaitReplies(IPSetSocketBatch& b) NETROSTER_EXCLUDES(mu_);
  // What the receiver hands on (see ReplyReceiver::Owner); the Locked ones
  // run under mu_, which the receiver shares.
  void HandleMessages(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) override
      NETROSTER_EXCLUDES(mu_);
  // Marks every outstanding request lost, to be sent again once the
  // receiver lets registrations in.
  void LoseAllLocked(const Error& why, bool shrink) override NETROSTER_REQUIRES(mu_);
  void FailAllLocked(const Error& err) override NETROSTER_REQUIRES(mu_);
  void AdmitLocked() override NETROSTER_REQUIRES(mu_);
  void WakeAdmittedLocked(size_t freed) NETROSTER_REQUIRES(mu_);

  std::unique_ptr<NetlinkSocket> nl_;  // never closed while the reader runs
  const uint32_t pid_;
  const IPSetSendFunc send_;
  TimerService* const timers_;

  // Lock-free: one fetch_add per execution (and per resend) reserves a block.
  std::atomic<uint32_t> seq_;

  // The factory lock. Never held while another lock of the system is taken;
  // inside it only the timer service's leaf lock is taken, and only when a
  // batch needs a new wake-up (a shorter time-out, or after one fired).
  Mutex mu_;
  SeqTable req_ NETROSTER_GUARDED_BY(mu_);  // one entry per request in flight
  // Written under mu_; atomic so that an execution arms its deadline
  // before it takes the lock.
  std::atomic<int64_t> timeout_ns_{0};
  InFlightBound bound_ NETROSTER_GUARDED_BY(mu_);  // on req_.size()
  CondVar admit_;  // waits on mu_ for room to register
  size_t admit_waiters_ NETROSTER_GUARDED_BY(mu_) = 0;
  // Receives under mu_: its guarded fields are guarded by this lock.
  ReplyReceiver rx_;
};

// Opens the shared socket with its receive buffer, reads its port id and
// starts the reply reader. Errors of the socket are returned unchanged.
std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocket(const IPSetSocketOptions& opts = {});

// A factory over a test's stand-ins for the socket: requests go to `send`,
// replies come from `receiver`, which a reader of its own serves as it
// serves the socket.
std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketForTest(uint32_t pid, IPSetSendFunc send,
                                                                             IPSetReceiver receiver,
                                                                             const IPSetSocketOptions& opts = {});

// A factory without socket and reader: requests go to `send` and replies come
// in only through ForTest().HandleDatagram.
std::unique_ptr<IPSetSocketFactory> NewIPSetSocketWithoutReaderForTest(uint32_t pid, IPSetSendFunc send,
                                                                       const IPSetSocketOptions& opts = {});

// Test seams of a factory: replies and receive errors handed in by hand, as
// the receiving threads would, and numbers skipped.
class IPSetSocketFactory::TestPeer {
 public:
  explicit TestPeer(IPSetSocketFactory& f) : f_(f) {}
  // As when the datagram had been received.
  void HandleDatagram(const NetlinkDatagram& d) { f_.HandleDatagram(d); }
  // As when a receive had failed with err; false when the socket is unusable.
  bool HandleReceiveError(const Error& err) { return f_.rx_.HandleReceiveError(err); }
  // Hands out n numbers to no request, as executions of n requests in all
  // would, so that a test can bring the numbers round.
  void SkipSeq(uint32_t n) { f_.seq_.fetch_add(n); }

 private:
  IPSetSocketFactory& f_;
};

// A group of requests executed together. Each execution runs on one thread
// at a time; Cancel may come from any thread.
class IPSetSocketBatch : public std::enable_shared_from_this<IPSetSocketBatch> {
  struct Key {};  // only the factory makes batches

 public:
  IPSetSocketBatch(Key, IPSetSocketFactory* factory);

  // Appends requests, in order, to the request list.
  void AddRequest(std::unique_ptr<NetlinkRequest> req);
  void AddRequest(std::vector<std::unique_ptr<NetlinkRequest>> reqs);

  // Numbers, registers and sends every request of the list, then waits until
  // each is finished. Returns the batch error: empty on success, else the
  // send error, "timeout", "canceled" or a receive error. The batch error
  // stays once set, so every later execution with requests returns it too.
  // An empty list returns success at once and changes nothing.
  Error Execute() NETROSTER_EXCLUDES(factory_->mu_);

  // Empties the request list and the result lists; keeps the batch error and
  // any armed deadline.
  void Reset();

  // Ends the current execution with "canceled".
  void Cancel() NETROSTER_EXCLUDES(factory_->mu_);

  // The outcome of each request of the latest execution, in list order;
  // empty = acknowledged. Read only after Execute returned success.
  const std::vector<Error>& Errors() const { return errors_; }
  // The payloads of each request's data replies, in arrival order.
  const std::vector<std::vector<std::string>>& Msgs() const { return msgs_; }
  // The sequence number of the first request of the latest execution.
  uint32_t Seq() const { return seq_; }

 private:
  friend class IPSetSocketFactory;

  // Ends the current execution with err: stops the deadline and finishes
  // every request still registered.
  void cancel(const Error& err) NETROSTER_EXCLUDES(factory_->mu_);
  void CancelLocked(const Error& err) NETROSTER_REQUIRES(factory_->mu_);
  // Counts one request of the current execution finished.
  void DoneLocked() NETROSTER_REQUIRES(factory_->mu_);
  // Counts request i of the current execution finished without its reply,
  // to be sent again; the caller says why in lost_err_.
  void LostLocked(uint32_t i) NETROSTER_REQUIRES(factory_->mu_);
  using Clock = std::chrono::steady_clock;
  // A service timer that runs OnWakeup(due) at due.
  Timer ArmWakeup(Clock::time_point due);
  // Fires every deadline that is due by then.
  void OnWakeup(Clock::time_point due) NETROSTER_EXCLUDES(factory_->mu_);
  // Cancels with "timeout" when a deadline is due by now, and drops it.
  void FireDueLocked(Clock::time_point now) NETROSTER_REQUIRES(factory_->mu_);
  // Registers what room allows of pending[next...], waiting for room with
  // the lock given back meanwhile; 0 when the execution was cancelled.
  size_t RegisterLocked(const std::vector<uint32_t>& pending, size_t next) NETROSTER_REQUIRES(factory_->mu_);

  IPSetSocketFactory* const factory_;
  // Requests registered and not finished. Changed only under factory_->mu_;
  // atomic so that the executing thread can watch it without the lock
  // (release by the finisher, acquire by the watcher).
  std::atomic<int64_t> pending_{0};
  bool parked_ NETROSTER_GUARDED_BY(factory_->mu_) = false;  // the owner waits on done_
  CondVar done_;                                             // waits on factory_->mu_ for pending_ == 0

  // Owned by the batch's thread: other threads touch a request's slots of
  // msgs_ and errors_ only while it is registered, under factory_->mu_, and
  // never the request list, so AddRequest and Reset (which run between
  // executions) take no lock.
  std::vector<std::unique_ptr<NetlinkRequest>> req_;
  std::vector<std::vector<std::string>> msgs_;
  std::vector<Error> errors_;

  uint32_t seq_ = 0;  // owner thread only: written by Execute, read by Seq

  // Numbers registered by the current execution, for cancel.
  std::vector<uint32_t> registered_ NETROSTER_GUARDED_BY(factory_->mu_);
  Error err_ NETROSTER_GUARDED_BY(factory_->mu_);
  // The deadlines its executions armed. Used under factory_->mu_, like the
  // rest of the batch's shared state.
  BatchDeadlines deadlines_ NETROSTER_GUARDED_BY(factory_->mu_);
  bool armed_wakeup_ = false;  // owner thread only: a wake-up was ever armed
  bool canceled_ NETROSTER_GUARDED_BY(factory_->mu_) = false;  // a cancel came during the current execution
  // Requests whose replies were lost, to send again.
  std::vector<uint32_t> lost_ NETROSTER_GUARDED_BY(factory_->mu_);
  Error lost_err_ NETROSTER_GUARDED_BY(factory_->mu_);  // why they were lost
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_IPSET_SOCKET_H_

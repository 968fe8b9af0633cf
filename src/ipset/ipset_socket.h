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
// any thread may Cancel a batch; the reader thread (ServeResponses)
// receives; timer threads fire deadlines. An executing thread receives and
// routes replies itself right after sending, so several threads may be
// receiving at once; they hand what they receive to the factory, which
// takes its lock to route it.
//
// The lock: the factory's mu_, one lock for everything shared: the table of
// requests in flight, the bound on them, the recovery state and every
// execution's record. The factory holds all of it and is the only class
// that takes mu_; batches and the receiver call in and never hold it. It is
// held briefly, never across a send, a receive or a wait: by an executing
// thread to register its requests and to collect an outcome other than
// plain success (a success it reads from an atomic flag), by a
// receiving thread to route one datagram or settle a failed receive, by a
// cancel or deadline, and by SetTimeout, GetBatch and MaxInFlight.
//
// States: normal; recovering (replies were lost: nothing is registered until
// the queue has been emptied, then the lost requests go out again under new
// numbers); broken (the socket cannot be read: every execution fails with
// that error); stopping (the destructor runs: no wake-up is armed again).
//
// Never hangs: while any execution waits for a reply or for room, some
// thread is receiving. Kept by Await, the one wait of an executing thread:
// it receives what is queued itself, and only then parks, counted in
// waiting_, which wakes the reader to receive until no one waits. The
// destructor waits out a running wake-up without mu_, which the wake-up takes.
//
// Replies are never lost for good: the socket's receive buffer is sized for
// every reply that may be outstanding, and the factory keeps at most that
// many requests in flight. A request stays in flight from its registration
// until its reply has come or a loss cleared the table, also when its
// execution was cancelled meanwhile. Should the kernel still drop replies,
// the requests that were outstanding are sent again under new numbers.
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

// What a factory speaks through: the shared socket, or a test's stand-ins.
struct IPSetTransport {
  uint32_t pid = 0;  // the port id that replies for this factory carry
  IPSetSendFunc send;
  IPSetDatagramSource source;
};

// How a factory is set up. The defaults are the service's.
struct IPSetSocketOptions {
  // Receive buffer to ask of the kernel, in bytes; 0 = room for
  // kIPSetMaxInFlight replies.
  int receive_buffer = 0;
  // Most requests in flight at once; 0 = as many replies as the granted
  // receive buffer holds (kIPSetMaxInFlight over a transport of one's own).
  uint32_t max_in_flight = 0;
  // The first sequence number handed out.
  uint32_t first_seq = 1;
  // The counter that numbers are reserved from; nullptr = the factory's own,
  // from first_seq. Given by a test that brings the numbers round.
  std::atomic<uint32_t>* seq_counter = nullptr;
  // Where deadlines are armed; nullptr = TimerService::Default(). Must
  // outlive the factory.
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
// every batch made from it. It numbers, registers and admits requests,
// routes replies, and keeps every execution's shared record.
class IPSetSocketFactory final : private ReplyReceiver::Sink {
 public:
  // Ends the reader, stops every wake-up and waits out one that is running,
  // which may hold a batch: none runs after it returns. No batch may be
  // executing, and the caller holds no lock that a callback of the timer
  // service takes.
  ~IPSetSocketFactory();
  IPSetSocketFactory(const IPSetSocketFactory&) = delete;
  IPSetSocketFactory& operator=(const IPSetSocketFactory&) = delete;

  // The deadline of executions that start afterwards; 0 = none, negative =
  // passed at once.
  void SetTimeout(std::chrono::nanoseconds timeout) NETROSTER_EXCLUDES(mu_);

  // A new idle batch bound to this factory. Takes no lock, reserves nothing.
  std::shared_ptr<IPSetSocketBatch> NewBatch();

  // The batch whose outstanding request carries seq, or nullptr (also for a
  // cancelled request whose late reply is still awaited).
  std::shared_ptr<IPSetSocketBatch> GetBatch(uint32_t seq) NETROSTER_EXCLUDES(mu_);

  // The port id of the socket.
  uint32_t Pid() const { return pid_; }
  // The current bound on requests in flight.
  uint32_t MaxInFlight() NETROSTER_EXCLUDES(mu_);

 private:
  friend class IPSetSocketBatch;
  friend std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketOn(IPSetTransport,
                                                                                 const IPSetSocketOptions&);
  using Clock = std::chrono::steady_clock;
  // An execution record's name in execs_; kNoExecution marks a request in
  // flight whose execution was cancelled.
  static constexpr uint32_t kNoExecution = UINT32_MAX;
  struct Execution;  // one batch's shared record (ipset_socket.cc)
  // Threads parked on one condition, and how many.
  struct Parked {
    CondVar cv;
    size_t count = 0;
  };

  IPSetSocketFactory(IPSetTransport t, uint32_t limit, const IPSetSocketOptions& opts);

  // What a record changes hands with: the new batch's parts, made before
  // the lock, go in; the previous batch's come out, let go after it.
  struct Handover {
    std::weak_ptr<IPSetSocketBatch> batch;
    Error err;
    BatchDeadlines::Retired wakeups;
  };
  // What the steps of one execution share, on the batch's thread.
  struct Run {
    uint32_t id = kNoExecution;  // the batch's record
    // The record's count of requests registered and not finished.
    const std::atomic<int64_t>* pending = nullptr;
    // The record's flag of an outcome that is plain success.
    const std::atomic<bool>* clean = nullptr;
    bool own_deadline = false;  // has a deadline of its own
    Clock::time_point start;    // when it began, if so
    Clock::time_point due;      // its deadline, if so
    Timer first_wakeup;         // armed for it before the lock, or none
    Handover handover;          // for a batch without a record yet
  };
  // What Await waits for.
  enum class Until { kReplied, kRoom };

  // ---- one execution, on the batch's thread, in its steps
  Error Execute(IPSetSocketBatch& b) NETROSTER_EXCLUDES(mu_);
  // Readies the batch's result lists, and arms the batch's first wake-up
  // when its deadline needs one; takes no lock.
  Run Begin(IPSetSocketBatch& b) NETROSTER_EXCLUDES(mu_);
  // Number: reserves a block for the requests `todo` and writes it into
  // them, in order; returns the first number.
  uint32_t Number(IPSetSocketBatch& b, const std::vector<uint32_t>& todo);
  // Register and send: readies the record (first round), then registers what room allows, sends it, and again until all of `todo` is
  // out. A send error cancels and is returned; a cancel or a broken socket
  // ends it early with nothing returned.
  Error RegisterAndSend(IPSetSocketBatch& b, Run& run, const std::vector<uint32_t>& todo, bool first_round)
      NETROSTER_EXCLUDES(mu_);
  // Await: until every registered request of the execution is finished.
  void AwaitReplies(const Run& run) NETROSTER_EXCLUDES(mu_) { Await(run, Until::kReplied); }
  // Collect the lost: true with their indexes in *todo when they are to go
  // out again; false when the execution is over, its outcome in *result.
  bool CollectLost(const Run& run, int resends, std::vector<uint32_t>* todo, Error* result) NETROSTER_EXCLUDES(mu_);

  // The one wait of an executing thread; keeps the no-hang rule. Receives
  // queued datagrams itself (until its replies are in, or the queue is
  // empty), and only while that is not enough parks, counted in waiting_,
  // which wakes the reader to receive meanwhile.
  void Await(const Run& run, Until until) NETROSTER_EXCLUDES(mu_);

  // ---- under the lock
  // Before the lock: fills *h with what a batch without a record brings to
  // one; leaves it empty for one that has it.
  void MakeHandover(IPSetSocketBatch& b, Handover* h);
  // The batch's record, given at its first use, in exchange for *h.
  uint32_t RecordLocked(IPSetSocketBatch& b, Handover* h) NETROSTER_REQUIRES(mu_);
  // Readies the batch's record for the execution and adds its deadline.
  void StartLocked(IPSetSocketBatch& b, Run& run) NETROSTER_REQUIRES(mu_);
  // Registers what room allows of todo[next...]; returns how many.
  size_t RegisterLocked(IPSetSocketBatch& b, uint32_t id, const std::vector<uint32_t>& todo, size_t next)
      NETROSTER_REQUIRES(mu_);
  // Drops the entries of todo[from, to), registered but never sent, which
  // no reply will end.
  void ForgetUnsentLocked(IPSetSocketBatch& b, uint32_t id, const std::vector<uint32_t>& todo, size_t from,
                          size_t to) NETROSTER_REQUIRES(mu_);
  // True when the execution may register now, or must stop trying.
  bool AdmittedLocked(uint32_t id) NETROSTER_REQUIRES(mu_);
  // Ends execution id with err: its deadline withdrawn, its requests in
  // flight kept there, routed nowhere, until their late replies come.
  void CancelLocked(uint32_t id, const Error& err) NETROSTER_REQUIRES(mu_);
  // Counts one request of execution id finished.
  void DoneLocked(uint32_t id) NETROSTER_REQUIRES(mu_);
  // Counts request i of execution id finished without its reply, to be sent
  // again, for the reason why.
  void LostLocked(uint32_t id, uint32_t i, const Error& why) NETROSTER_REQUIRES(mu_);
  // A reply ended the request in this slot: its place in flight is free.
  void FinishLocked(size_t slot) NETROSTER_REQUIRES(mu_);
  // Lets those parked for room go on after `freed` places became free.
  void WakeRoomWaitersLocked(size_t freed) NETROSTER_REQUIRES(mu_);
  // Cancels with "timeout" when a deadline of execution id is due by now.
  void FireDueLocked(uint32_t id, Clock::time_point now) NETROSTER_REQUIRES(mu_);

  // ---- deadlines, on timer threads
  // A service timer that runs OnWakeup(due) for batch b at due.
  Timer ArmWakeup(const std::weak_ptr<IPSetSocketBatch>& b, Clock::time_point due);
  // Fires every deadline of execution id that is due by then.
  void OnWakeup(uint32_t id, Clock::time_point due) NETROSTER_EXCLUDES(mu_);

  // ---- a batch's record
  void Cancel(IPSetSocketBatch& b, const Error& err) NETROSTER_EXCLUDES(mu_);

  // ---- receiving (ReplyReceiver::Sink): called with no lock held
  void HandleDatagram(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) override
      NETROSTER_EXCLUDES(mu_);
  bool HandleReceiveError(const Error& err) override NETROSTER_EXCLUDES(mu_);
  uint64_t Losses() const override { return losses_.load(std::memory_order_acquire); }
  void HandleQueueEmpty(uint64_t losses) override NETROSTER_EXCLUDES(mu_);
  // The reader thread's body: receives while ReaderNeededLocked, until the
  // socket fails for good or the destructor runs. Executing threads receive
  // right after sending (the kernel answers a TEST during its send), so the
  // reader is not woken by every reply for nothing.
  void ServeResponses() NETROSTER_EXCLUDES(mu_);
  // Replies were lost (shrink: the kernel dropped them): every request in
  // flight is given up, those of executions to go out again once the queue
  // has been emptied.
  void LoseAllLocked(const Error& why, bool shrink) NETROSTER_REQUIRES(mu_);
  void EndRecoveryLocked() NETROSTER_REQUIRES(mu_);
  // True while the reader must receive, or end.
  bool ReaderNeededLocked() const NETROSTER_REQUIRES(mu_);
  // Wakes the reader if ReaderNeededLocked; called by each change that may
  // make it so.
  void WakeReaderIfNeededLocked() NETROSTER_REQUIRES(mu_);

  static constexpr size_t kCacheLine = 64;

  const uint32_t pid_;
  const IPSetSendFunc send_;
  TimerService* const timers_;
  // Where numbers are reserved from: own_seq_ unless the options gave a
  // counter.
  std::atomic<uint32_t>* const next_seq_;
  // Lock-free: one fetch_add per execution (and per resend) reserves a
  // block. Every executing thread writes it, so it keeps a cache line to
  // itself (mu_ starts the next): the fields read by every execution and
  // send stay unfetched.
  alignas(kCacheLine) std::atomic<uint32_t> own_seq_;

  // The factory lock. Never held while another lock of the system is taken;
  // inside it only the timer service's leaf lock is taken, and only when a
  // batch needs a new wake-up (a shorter time-out, or after one fired).
  alignas(kCacheLine) Mutex mu_;
  // One entry per request in flight: of an execution, or cancelled and
  // awaiting its late reply (kNoExecution).
  SeqTable table_ NETROSTER_GUARDED_BY(mu_);
  InFlightBound bound_ NETROSTER_GUARDED_BY(mu_);  // on table_.size()
  Parked room_ NETROSTER_GUARDED_BY(mu_);          // executions waiting for room
  // Every batch's record, by name. A batch is given one at its first
  // execution or cancel; once the batch has gone, a new one is given it.
  std::vector<std::unique_ptr<Execution>> execs_ NETROSTER_GUARDED_BY(mu_);
  size_t reuse_from_ NETROSTER_GUARDED_BY(mu_) = 0;  // where the next search for a free record starts
  // Written under mu_; atomic so that an execution arms its deadline
  // before it takes the lock.
  std::atomic<int64_t> timeout_ns_{0};

  // The two below are read without the lock by every receive, and written
  // only when replies are lost: they keep a cache line to themselves, since
  // the fields around them are written under the lock for every execution,
  // and sharing their line would have every receiver fetch it anew.
  // Recovery: true, no registrations. Written under mu_; atomic so that a
  // receiver finding the queue empty need not take the lock to see it unset.
  alignas(kCacheLine) std::atomic<bool> recovering_{false};
  // Losses declared so far. Raised under mu_; read without it before each
  // receive, so that an empty queue is trusted only when seen after the loss.
  std::atomic<uint64_t> losses_{0};
  alignas(kCacheLine) Error broken_ NETROSTER_GUARDED_BY(mu_);  // the socket's fatal error
  size_t waiting_ NETROSTER_GUARDED_BY(mu_) = 0;  // executions parked in Await
  bool stopping_ NETROSTER_GUARDED_BY(mu_) = false;
  CondVar reader_wake_;  // the reader waits on mu_ for ReaderNeededLocked

  ReplyReceiver rx_;  // holds no lock: hands over to this factory
  std::thread reader_;
};

// Opens the shared socket with its receive buffer, reads its port id and
// starts the reply reader. Errors of the socket are returned unchanged.
std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocket(const IPSetSocketOptions& opts = {});

// A factory over the given transport, with its reply reader started: the
// one way a factory is made; NewIPSetSocket passes the shared socket's.
std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketOn(IPSetTransport t,
                                                                        const IPSetSocketOptions& opts = {});

// A group of requests executed together: a handle on its own thread's state
// (the request list and the results); what other threads share of it lives
// in its factory. Each execution runs on one thread at a time; Cancel may
// come from any thread.
class IPSetSocketBatch : public std::enable_shared_from_this<IPSetSocketBatch> {
  struct Key {};  // only the factory makes batches

 public:
  IPSetSocketBatch(Key, IPSetSocketFactory* factory) : factory_(factory) {}
  // Stops its first wake-up; takes no lock.
  ~IPSetSocketBatch();

  // Appends requests, in order, to the request list.
  void AddRequest(std::unique_ptr<NetlinkRequest> req);
  void AddRequest(std::vector<std::unique_ptr<NetlinkRequest>> reqs);

  // Numbers, registers and sends every request of the list, then waits until
  // each is finished. Returns the batch error: empty on success, else the
  // send error, "timeout", "canceled" or a receive error. The batch error
  // stays once set, so every later execution with requests returns it too.
  // An empty list returns success at once and changes nothing.
  Error Execute();

  // Empties the request list and the result lists; keeps the batch error and
  // any armed deadline.
  void Reset();

  // Ends the current execution with "canceled".
  void Cancel();

  // The outcome of each request of the latest execution, in list order;
  // empty = acknowledged. Read only after Execute returned success.
  const std::vector<Error>& Errors() const { return errors_; }
  // The payloads of each request's data replies, in arrival order.
  const std::vector<std::vector<std::string>>& Msgs() const { return msgs_; }
  // The sequence number of the first request of the latest execution.
  uint32_t Seq() const { return first_seq_; }

 private:
  friend class IPSetSocketFactory;

  IPSetSocketFactory* const factory_;
  // Its record in the factory, given at its first execution or cancel.
  // Written once, under the factory's lock; atomic because the callback of
  // a wake-up armed before the lock reads it without.
  std::atomic<uint32_t> exec_{IPSetSocketFactory::kNoExecution};
  // The same record, which the destructor marks free. Written with exec_;
  // read only by the destructor, which runs after every other user.
  IPSetSocketFactory::Execution* record_ = nullptr;

  // The batch's thread's state. While a request is registered the factory's
  // receivers write its slots of msgs_ and errors_, under the factory's
  // lock; nothing else is touched by other threads, so AddRequest and Reset
  // (which run between executions) take no lock.
  std::vector<std::unique_ptr<NetlinkRequest>> requests_;
  std::vector<std::vector<std::string>> msgs_;
  std::vector<Error> errors_;
  uint32_t first_seq_ = 0;     // written by Execute, read by Seq
  Timer first_wakeup_;  // the first wake-up its executions armed, or none
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_IPSET_SOCKET_H_

#include "ipset/ipset_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"
#include "ipset/ipset_error.h"

namespace netroster {

const Error IPSetSocketBatchErrCanceled = Error::New("canceled");
const Error IPSetSocketBatchErrTimeout = Error::New("timeout");

namespace {

// Gives the socket a receive buffer; returns the size granted.
std::pair<int, Error> SizeReceiveBuffer(int fd, int want) {
  // SO_RCVBUFFORCE passes the system's ceiling; it needs CAP_NET_ADMIN, which
  // speaking to ipset needs anyway. Without it SO_RCVBUF gives what it can.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) < 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
  }
  int got = 0;
  socklen_t len = sizeof(got);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) < 0) return {0, Error::Errno(errno)};
  return {got, Error()};
}

// The outcome of a final reply's code. Outcomes are immutable values, so the
// usual ones are made once and shared: the reader then allocates nothing per
// reply that the executing threads would have to free into its heap.
Error ReplyOutcome(int32_t code) {
  constexpr int32_t kErrnos = 160;  // system error numbers 1 and up
  constexpr int32_t kIPSetCodes = 64;  // ipset codes 4096 and up
  static const std::vector<Error> kMade = [] {
    std::vector<Error> v(kErrnos + kIPSetCodes);
    for (int32_t i = 1; i < kErrnos; i++) v[i] = IpsetReplyError(-i);
    for (int32_t i = 0; i < kIPSetCodes; i++) v[kErrnos + i] = IpsetReplyError(-(4096 + i));
    return v;
  }();
  if (code < 0 && code > -kErrnos) return kMade[-code];
  if (code <= -4096 && code > -(4096 + kIPSetCodes)) return kMade[kErrnos + (-code - 4096)];
  return IpsetReplyError(code);
}

// The ceiling on requests in flight of a factory without a socket, whose
// receive buffer cannot be asked.
uint32_t CeilingWithoutSocket(const IPSetSocketOptions& opts) {
  return opts.max_in_flight ? opts.max_in_flight : kIPSetMaxInFlight;
}

}  // namespace

// ---- factory

IPSetSocketFactory::IPSetSocketFactory(std::unique_ptr<NetlinkSocket> nl, uint32_t pid, IPSetSendFunc send,
                                       IPSetReceiver source, uint32_t limit, const IPSetSocketOptions& opts)
    : nl_(std::move(nl)),
      pid_(pid),
      send_(std::move(send)),
      timers_(opts.timers ? opts.timers : &TimerService::Default()),
      seq_(opts.first_seq),
      req_(limit),
      bound_(limit),
      rx_(mu_, *this, std::move(source)) {
  mu_.SpinBeforeSleeping();
}

IPSetSocketFactory::~IPSetSocketFactory() { rx_.Stop(); }

std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocket(const IPSetSocketOptions& opts) {
  auto [nl, err] = GetNetlinkSocket(kNetlinkNetfilter);
  if (err) return {nullptr, err};
  auto [pid, pid_err] = nl->GetPid();
  if (pid_err) {
    nl->Close();
    return {nullptr, pid_err};
  }
  // The kernel doubles what it is asked for, and keeps the doubled figure.
  const int want = opts.receive_buffer ? opts.receive_buffer
                                       : static_cast<int>(kIPSetMaxInFlight) * kIPSetReplyBudget / 2;
  auto [granted, buf_err] = SizeReceiveBuffer(nl->GetFd(), want);
  if (buf_err) {
    nl->Close();
    return {nullptr, buf_err};
  }
  uint32_t limit = opts.max_in_flight;
  if (limit == 0) {
    limit = std::clamp<uint32_t>(static_cast<uint32_t>(granted / kIPSetReplyBudget), 1, kIPSetMaxInFlight);
  }
  NetlinkSocket* raw = nl.get();
  IPSetReceiver source;
  source.fd = [raw] { return raw->GetFd(); };
  source.receive = [raw](char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from) {
    return raw->ReceiveInto(area, true, msgs, from);
  };
  std::unique_ptr<IPSetSocketFactory> f(new IPSetSocketFactory(
      std::move(nl), pid, [raw](NetlinkRequest& r) { return raw->Send(r); }, std::move(source), limit, opts));
  if (Error start_err = f->rx_.StartReader()) {
    f->nl_->Close();
    return {nullptr, start_err};
  }
  return {std::move(f), Error()};
}

std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketForTest(uint32_t pid, IPSetSendFunc send,
                                                                             IPSetReceiver receiver,
                                                                             const IPSetSocketOptions& opts) {
  std::unique_ptr<IPSetSocketFactory> f(
      new IPSetSocketFactory(nullptr, pid, std::move(send), std::move(receiver), CeilingWithoutSocket(opts), opts));
  if (Error err = f->rx_.StartReader()) return {nullptr, err};
  return {std::move(f), Error()};
}

std::unique_ptr<IPSetSocketFactory> NewIPSetSocketWithoutReaderForTest(uint32_t pid, IPSetSendFunc send,
                                                                       const IPSetSocketOptions& opts) {
  return std::unique_ptr<IPSetSocketFactory>(
      new IPSetSocketFactory(nullptr, pid, std::move(send), IPSetReceiver{}, CeilingWithoutSocket(opts), opts));
}

IPSetSocketFactory::TestPeer IPSetSocketFactory::ForTest() { return TestPeer(*this); }

void IPSetSocketFactory::SetTimeout(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  timeout_ns_.store(timeout.count(), std::memory_order_relaxed);
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::NewBatch() {
  return std::make_shared<IPSetSocketBatch>(IPSetSocketBatch::Key{}, this);
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::GetBatch(uint32_t seq) {
  MutexLock lock(mu_);
  const size_t slot = req_.Find(seq);
  if (slot == SeqTable::kNone) return nullptr;
  return req_.At(slot).batch->shared_from_this();
}

uint32_t IPSetSocketFactory::MaxInFlight() {
  MutexLock lock(mu_);
  return bound_.limit();
}

void IPSetSocketFactory::AwaitReplies(IPSetSocketBatch& b) {
  // The replies are most likely queued already: receive them here rather
  // than wait for another thread to. Without a receiver (tests) they come
  // through HandleDatagram.
  bool broken = false;
  if (rx_.HasSource() && rx_.Drain(&b.pending_, &broken)) return;
  // The queue is empty: the missing replies are being routed by another
  // receiver or have yet to come, which the reader then waits for.
  if (b.pending_.load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mu_);
  if (b.pending_.load(std::memory_order_relaxed) == 0) return;
  b.factory_->mu_.AssertHeld();  // b's lock is this one
  rx_.AssertLockHeld();  // the receiver's lock is this one
  b.parked_ = true;
  rx_.WaitBeginsLocked();
  while (b.pending_.load(std::memory_order_relaxed) != 0) b.done_.Wait(mu_);
  rx_.WaitEndsLocked();
  b.parked_ = false;
}

void IPSetSocketFactory::HandleDatagram(const NetlinkDatagram& d) { HandleMessages(d.from, d.msgs); }

void IPSetSocketFactory::HandleMessages(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) {
  if (from.nl_pid != 0) {
    LogError("Receive: " + WrongSenderError(from.nl_pid).text());
    return;
  }
  MutexLock lock(mu_);
  size_t freed = 0;
  for (const NetlinkMessage& m : msgs) {
    const size_t slot = req_.Find(m.Header.Seq);
    if (slot == SeqTable::kNone) continue;  // never handed out, finished or cancelled
    if (m.Header.Pid != pid_) continue;  // not for this socket; the request waits on
    IPSetSocketBatch* b = req_.At(slot).batch;
    const uint32_t i = req_.At(slot).index;
    if (m.Header.Type == NLMSG_ERROR || m.Header.Type == NLMSG_DONE) {
      // A final reply too short for its code is not the kernel's; it still
      // ends its request, with an error.
      b->errors_[i] = m.Data.size() < 4 ? Error::Errno(EBADMSG)
                                        : ReplyOutcome(static_cast<int32_t>(NativeUint32(m.Data.data())));
      FinishLocked(slot);
      freed++;
    } else {
      b->msgs_[i].emplace_back(m.Data);
      if ((m.Header.Flags & NLM_F_MULTI) == 0) {
        FinishLocked(slot);
        freed++;
      }
    }
  }
  WakeAdmittedLocked(freed);
}

void IPSetSocketFactory::FailAllLocked(const Error& err) {
  // Every batch with a request in flight; those between registrations see
  // the broken socket when they come back for room.
  std::vector<IPSetSocketBatch*> batches;
  req_.ForEach([&](const SeqTable::Entry& o) { batches.push_back(o.batch); });
  std::sort(batches.begin(), batches.end());
  batches.erase(std::unique(batches.begin(), batches.end()), batches.end());
  for (IPSetSocketBatch* b : batches) {
    b->factory_->mu_.AssertHeld();  // b's lock is this one
    b->CancelLocked(err);
  }
  admit_.NotifyAll();
}

void IPSetSocketFactory::FinishLocked(size_t slot) {
  IPSetSocketBatch* b = req_.At(slot).batch;
  req_.EraseAt(slot);
  b->factory_->mu_.AssertHeld();  // b's lock is this one
  b->DoneLocked();
  bound_.Finished();
}

void IPSetSocketFactory::LoseAllLocked(const Error& why, bool shrink) {
  if (shrink) bound_.Shrink(req_.size());
  req_.ForEach([&](const SeqTable::Entry& o) {
    IPSetSocketBatch* b = o.batch;
    b->factory_->mu_.AssertHeld();  // called under this lock, which is b's
    b->lost_err_ = why;
    b->LostLocked(o.index);
  });
  req_.Clear();
}

void IPSetSocketFactory::AdmitLocked() { admit_.NotifyAll(); }

void IPSetSocketFactory::WakeAdmittedLocked(size_t freed) {
  if (admit_waiters_ == 0 || freed == 0) return;
  if (freed >= admit_waiters_) {
    admit_.NotifyAll();
  } else {
    for (size_t i = 0; i < freed; i++) admit_.NotifyOne();
  }
}

// ---- batch

// The request list and the result lists belong to the batch's thread
// between executions: nothing is registered then, so no reply reaches them,
// and a deadline that fires walks only the numbers that were registered.
void IPSetSocketBatch::AddRequest(std::unique_ptr<NetlinkRequest> req) { req_.push_back(std::move(req)); }

void IPSetSocketBatch::AddRequest(std::vector<std::unique_ptr<NetlinkRequest>> reqs) {
  for (auto& r : reqs) req_.push_back(std::move(r));
}

void IPSetSocketBatch::Reset() {
  req_.clear();
  msgs_.clear();
  errors_.clear();
}

IPSetSocketBatch::IPSetSocketBatch(Key, IPSetSocketFactory* factory)
    : factory_(factory), deadlines_([this](Clock::time_point due) { return ArmWakeup(due); }) {}

void IPSetSocketBatch::DoneLocked() {
  if (pending_.fetch_sub(1, std::memory_order_release) == 1 && parked_) done_.NotifyOne();
}

void IPSetSocketBatch::LostLocked(uint32_t i) {
  lost_.push_back(i);
  msgs_[i].clear();
  DoneLocked();
}

void IPSetSocketBatch::Cancel() { cancel(IPSetSocketBatchErrCanceled); }

Timer IPSetSocketBatch::ArmWakeup(Clock::time_point due) {
  std::weak_ptr<IPSetSocketBatch> self = weak_from_this();
  return BatchDeadlines::ArmAt(*factory_->timers_, due, Clock::now(), [self, due] {
    if (auto b = self.lock()) b->OnWakeup(due);
  });
}

void IPSetSocketBatch::OnWakeup(Clock::time_point due) {
  MutexLock lock(factory_->mu_);
  // A wake-up never comes early, so its own due counts as passed.
  FireDueLocked(std::max(Clock::now(), due));
  deadlines_.Rearm();
}

void IPSetSocketBatch::FireDueLocked(Clock::time_point now) {
  if (deadlines_.TakeDue(now)) CancelLocked(IPSetSocketBatchErrTimeout);
}

void IPSetSocketBatch::cancel(const Error& err) {
  MutexLock lock(factory_->mu_);
  CancelLocked(err);
}

void IPSetSocketBatch::CancelLocked(const Error& err) {
  IPSetSocketFactory& f = *factory_;
  f.mu_.AssertHeld();  // factory_->mu_
  err_ = err;
  canceled_ = true;
  deadlines_.WithdrawLatest();
  size_t freed = 0;
  for (const uint32_t seq : registered_) {
    const size_t slot = f.req_.Find(seq);
    if (slot == SeqTable::kNone || f.req_.At(slot).batch != this) continue;
    f.FinishLocked(slot);
    freed++;
  }
  lost_.clear();
  f.WakeAdmittedLocked(freed);
  // This batch's own thread may be waiting for room.
  if (f.admit_waiters_ > 0) f.admit_.NotifyAll();
}

size_t IPSetSocketBatch::RegisterLocked(const std::vector<uint32_t>& pending, size_t next) {
  IPSetSocketFactory& f = *factory_;
  f.mu_.AssertHeld();  // factory_->mu_
  // Room is taken only for requests that are sent right after, and every
  // request in flight ends (reply, cancel, loss or a broken socket) without
  // waiting for room itself, so waiting here cannot deadlock.
  f.rx_.AssertLockHeld();  // the receiver's lock is this one
  auto admitted = [&]() NETROSTER_REQUIRES(f.mu_, factory_->mu_) {
    f.rx_.AssertLockHeld();
    return canceled_ || f.rx_.BrokenLocked() || (!f.rx_.RecoveringLocked() && f.bound_.Room(f.req_.size()) > 0);
  };
  if (!admitted()) {
    // Replies that free room must be received while this thread waits.
    f.admit_waiters_++;
    f.rx_.WaitBeginsLocked();
    while (!admitted()) f.admit_.Wait(f.mu_);
    f.rx_.WaitEndsLocked();
    f.admit_waiters_--;
  }
  if (canceled_) return 0;
  if (const Error& broken = f.rx_.BrokenLocked()) {
    CancelLocked(broken);
    return 0;
  }
  const size_t k = std::min(pending.size() - next, f.bound_.Room(f.req_.size()));
  // Raised before registration, so it never goes below zero.
  pending_.fetch_add(static_cast<int64_t>(k), std::memory_order_relaxed);
  for (size_t j = next; j < next + k; j++) {
    const uint32_t i = pending[j];
    SeqTable::Entry old{nullptr, 0};
    bool was_there = false;
    f.req_.Put(req_[i]->hdr.Seq, SeqTable::Entry{this, i}, &old, &was_there);
    registered_.push_back(req_[i]->hdr.Seq);
    if (was_there) {
      // The number came round again while its request was still waiting:
      // that request is sent again rather than left waiting for ever.
      old.batch->factory_->mu_.AssertHeld();  // the same lock as this batch's
      if (!old.batch->lost_err_) old.batch->lost_err_ = Error::Errno(EBUSY);
      old.batch->LostLocked(old.index);
    }
  }
  return k;
}

Error IPSetSocketBatch::Execute() {
  const size_t n = req_.size();
  if (n == 0) return Error();
  IPSetSocketFactory& f = *factory_;

  // One atomic addition reserves the whole block, without the lock.
  uint32_t base = f.seq_.fetch_add(static_cast<uint32_t>(n));
  std::vector<uint32_t> pending(n);
  for (uint32_t i = 0; i < n; i++) pending[i] = i;

  msgs_.assign(n, {});
  errors_.assign(n, Error());
  const int64_t timeout = f.timeout_ns_.load(std::memory_order_relaxed);
  const Clock::time_point start = timeout != 0 ? Clock::now() : Clock::time_point{};
  // Saturated: a deadline beyond the clock's range never passes.
  const Clock::time_point due = timeout != 0 ? DeadlineAfter(start, std::chrono::nanoseconds(timeout)) : start;
  // The batch's first wake-up is armed before the lock is taken, so that the
  // timer service's lock is not taken inside the factory's on every request.
  Timer first;
  if (timeout != 0 && !armed_wakeup_) {
    first = ArmWakeup(due);
    armed_wakeup_ = true;
  }

  MutexLock lock(factory_->mu_);
  seq_ = base;
  canceled_ = false;
  lost_.clear();
  lost_err_ = Error();
  registered_.clear();
  if (timeout != 0) {
    // Added before registration, in the same hold of the lock, so a deadline
    // that has passed already ends this execution once it is registered. An
    // earlier deadline stays: it bounds whatever runs when it fires.
    deadlines_.Add(due, std::move(first));
  }

  for (int resends = 0;; resends++) {
    for (uint32_t j = 0; j < pending.size(); j++) req_[pending[j]]->hdr.Seq = base + j;  // modulo 2^32
    // Held at the top of each round; given back for the sends and the wait.
    for (size_t next = 0;;) {
      const size_t k = RegisterLocked(pending, next);
      if (k == 0) {  // cancelled
        lock.Unlock();
        break;
      }
      // A deadline that had passed when this execution began (a negative
      // time-out, or one armed by an earlier execution of the batch) ends it
      // here, before its replies can race the wake-up; the requests still go
      // out. Only executions with a time-out of their own look.
      if (next == 0 && resends == 0 && timeout != 0) FireDueLocked(start);
      lock.Unlock();
      for (size_t j = next; j < next + k; j++) {
        if (Error err = f.send_(*req_[pending[j]])) {
          cancel(err);
          return err;
        }
      }
      next += k;
      if (next == pending.size()) break;
      lock.Lock();
    }
    f.AwaitReplies(*this);
    lock.Lock();
    if (lost_.empty() || canceled_) break;
    if (resends == kIPSetMaxResends) {
      const Error err = lost_err_;
      CancelLocked(err);
      return err;
    }
    pending.swap(lost_);
    lost_.clear();
    std::sort(pending.begin(), pending.end());
    lock.Unlock();
    base = f.seq_.fetch_add(static_cast<uint32_t>(pending.size()));
    lock.Lock();
  }
  return err_;
}

}  // namespace netroster

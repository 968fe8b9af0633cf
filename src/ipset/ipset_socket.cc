#include "ipset/ipset_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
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

// Errors after which the socket cannot be read any more.
bool SocketUnusable(const Error& err) {
  return err.IsErrno(EBADF) || err.IsErrno(ENOTSOCK) || err.Is(ErrReceiveClosed());
}

// Errors that lose nothing: the receive is simply tried again.
bool NothingLost(const Error& err) { return err.IsErrno(EINTR) || err.IsErrno(EAGAIN); }

}  // namespace

// One batch's shared record. Every field is guarded by the factory's mu_: a
// record is reached only through execs_, which is.
struct IPSetSocketFactory::Execution {
  // The batch it is the record of; expired when the record is free.
  std::weak_ptr<IPSetSocketBatch> batch;
  // The first slots of the batch's result lists, which keep their size
  // through an execution; a reply writes the slot of its request. Held
  // here, not as the lists, so that routing a reply reads no line of the
  // batch but the slot.
  std::vector<std::string>* msgs = nullptr;
  Error* errors = nullptr;
  // Requests registered and not finished. Changed under mu_; atomic so that
  // the executing thread can watch it without the lock (release by the
  // finisher, acquire by the watcher).
  std::atomic<int64_t> pending{0};
  Parked done;  // the executing thread, until pending is 0
  Error err;    // the batch error
  bool canceled = false;  // a cancel came during the current execution
  // True while the current execution's outcome is success: no batch error,
  // no cancel, nothing lost. Changed under mu_ before the pending count
  // that it concerns; atomic so that the executing thread, once it has seen
  // pending at 0, collects a success without the lock.
  std::atomic<bool> clean{true};
  // Numbers registered by the current execution, for a cancel.
  std::vector<uint32_t> registered;
  // Requests whose replies were lost, to send again, and why.
  std::vector<uint32_t> lost;
  Error lost_err;
  // The deadlines its batch's executions armed; cleared for each batch.
  std::unique_ptr<BatchDeadlines> deadlines;
  // Set without the lock by the batch's destructor: the record may be given
  // to another batch. Read under the lock, from the record's own line, which
  // the thread that let its batch go mostly still holds; the batch's control
  // block, which the timer service's thread also writes, is not fetched.
  std::atomic<bool> free{false};
};

// ---- making a factory

IPSetSocketFactory::IPSetSocketFactory(IPSetTransport t, uint32_t limit, const IPSetSocketOptions& opts)
    : pid_(t.pid),
      send_(std::move(t.send)),
      timers_(opts.timers ? opts.timers : &TimerService::Default()),
      next_seq_(opts.seq_counter ? opts.seq_counter : &own_seq_),
      own_seq_(opts.first_seq),
      table_(limit),
      bound_(limit),
      rx_(std::move(t.source), *this) {
  mu_.SpinBeforeSleeping();
}

IPSetSocketFactory::~IPSetSocketFactory() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    WakeReaderIfNeededLocked();
    // None armed runs now, and no wake-up arms another (OnWakeup sees
    // stopping_).
    for (const std::unique_ptr<Execution>& e : execs_) e->deadlines->StopWakeups();
  }
  if (reader_.joinable()) {
    rx_.Interrupt();
    reader_.join();
  }
  // One that fired before its stop may still run: it holds its batch, which
  // may go on the timer thread and mark its record, and it may wait for
  // mu_. So it is waited out without the lock.
  timers_->AwaitRunningCallback();
}

std::pair<std::unique_ptr<IPSetSocketFactory>, Error> NewIPSetSocketOn(IPSetTransport t,
                                                                        const IPSetSocketOptions& opts) {
  const uint32_t limit = opts.max_in_flight ? opts.max_in_flight : kIPSetMaxInFlight;
  std::unique_ptr<IPSetSocketFactory> f(new IPSetSocketFactory(std::move(t), limit, opts));
  if (Error err = f->rx_.Open()) return {nullptr, err};
  f->reader_ = std::thread([raw = f.get()] { raw->ServeResponses(); });
  return {std::move(f), Error()};
}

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
  IPSetSocketOptions sized = opts;
  if (sized.max_in_flight == 0) {
    sized.max_in_flight =
        std::clamp<uint32_t>(static_cast<uint32_t>(granted / kIPSetReplyBudget), 1, kIPSetMaxInFlight);
  }
  // The factory's transport keeps the socket; it is never closed while the
  // reader runs.
  std::shared_ptr<NetlinkSocket> sock(std::move(nl));
  IPSetTransport t;
  t.pid = pid;
  t.send = [sock](NetlinkRequest& r) { return sock->Send(r); };
  t.source.fd = [sock] { return sock->GetFd(); };
  t.source.receive = [sock](char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from) {
    return sock->ReceiveInto(area, true, msgs, from);
  };
  auto [f, start_err] = NewIPSetSocketOn(std::move(t), sized);
  if (start_err) {
    sock->Close();
    return {nullptr, start_err};
  }
  return {std::move(f), Error()};
}

// ---- the factory's own operations

void IPSetSocketFactory::SetTimeout(std::chrono::nanoseconds timeout) {
  MutexLock lock(mu_);
  timeout_ns_.store(timeout.count(), std::memory_order_relaxed);
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::NewBatch() {
  return std::make_shared<IPSetSocketBatch>(IPSetSocketBatch::Key{}, this);
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::GetBatch(uint32_t seq) {
  MutexLock lock(mu_);
  const size_t slot = table_.Find(seq);
  if (slot == SeqTable::kNone || table_.At(slot).exec == kNoExecution) return nullptr;
  return execs_[table_.At(slot).exec]->batch.lock();
}

uint32_t IPSetSocketFactory::MaxInFlight() {
  MutexLock lock(mu_);
  return bound_.limit();
}

// ---- one execution

Error IPSetSocketFactory::Execute(IPSetSocketBatch& b) {
  Run run = Begin(b);
  // The thread's own, reused: its executions never nest, and the daemon
  // runs several per client request.
  thread_local std::vector<uint32_t> todo;
  todo.resize(b.requests_.size());
  std::iota(todo.begin(), todo.end(), 0u);
  Error result;
  for (int resends = 0;; resends++) {
    const uint32_t first = Number(b, todo);
    if (resends == 0) b.first_seq_ = first;
    if (Error err = RegisterAndSend(b, run, todo, resends == 0)) return err;
    AwaitReplies(run);
    if (!CollectLost(run, resends, &todo, &result)) return result;
  }
}

IPSetSocketFactory::Run IPSetSocketFactory::Begin(IPSetSocketBatch& b) {
  const size_t n = b.requests_.size();
  b.msgs_.assign(n, {});
  b.errors_.assign(n, Error());
  Run run;
  const int64_t timeout = timeout_ns_.load(std::memory_order_relaxed);
  run.own_deadline = timeout != 0;
  run.start = run.own_deadline ? Clock::now() : Clock::time_point{};
  // Saturated: a deadline beyond the clock's range never passes.
  run.due = run.own_deadline ? DeadlineAfter(run.start, std::chrono::nanoseconds(timeout)) : run.start;
  // The batch's first wake-up is armed before the lock is taken, so that the
  // timer service's lock is not taken inside the factory's on every request.
  if (run.own_deadline && !b.first_wakeup_) {
    run.first_wakeup = ArmWakeup(b.weak_from_this(), run.due);
    b.first_wakeup_ = run.first_wakeup;
  }
  MakeHandover(b, &run.handover);
  return run;
}

void IPSetSocketFactory::StartLocked(IPSetSocketBatch& b, Run& run) {
  run.id = RecordLocked(b, &run.handover);
  Execution& e = *execs_[run.id];
  run.pending = &e.pending;
  run.clean = &e.clean;
  e.msgs = b.msgs_.data();
  e.errors = b.errors_.data();
  e.canceled = false;
  e.registered.clear();
  e.lost.clear();
  e.lost_err = Error();
  e.clean.store(!e.err, std::memory_order_relaxed);
  // Added before registration, in the same hold of the lock, so a deadline
  // that has passed already ends this execution only once its first
  // requests are registered (and they still go out). An earlier deadline
  // stays: it bounds whatever runs when it fires.
  if (run.own_deadline) e.deadlines->Add(run.due, std::move(run.first_wakeup));
}

uint32_t IPSetSocketFactory::Number(IPSetSocketBatch& b, const std::vector<uint32_t>& todo) {
  // One atomic addition reserves the whole block, without the lock.
  const uint32_t base = next_seq_->fetch_add(static_cast<uint32_t>(todo.size()));
  for (uint32_t j = 0; j < todo.size(); j++) b.requests_[todo[j]]->hdr.Seq = base + j;  // modulo 2^32
  return base;
}

Error IPSetSocketFactory::RegisterAndSend(IPSetSocketBatch& b, Run& run, const std::vector<uint32_t>& todo,
                                          bool first_round) {
  // Room is taken only for requests that are sent right after, and every
  // request in flight ends (reply, loss or a broken socket) without waiting
  // for room itself, so waiting for room cannot deadlock.
  for (size_t next = 0; next < todo.size();) {
    MutexLock lock(mu_);
    if (first_round && next == 0) StartLocked(b, run);
    while (!AdmittedLocked(run.id)) {
      lock.Unlock();
      Await(run, Until::kRoom);
      lock.Lock();
    }
    if (execs_[run.id]->canceled) return Error();
    if (broken_) {
      CancelLocked(run.id, broken_);
      return Error();
    }
    const size_t k = RegisterLocked(b, run.id, todo, next);
    // A deadline that had passed when this execution began (a negative
    // time-out, or one armed by an earlier execution of the batch) ends it
    // here, before its replies can race the wake-up; the requests still go
    // out. Only executions with a time-out of their own look.
    if (next == 0 && first_round && run.own_deadline) FireDueLocked(run.id, run.start);
    lock.Unlock();
    for (size_t j = next; j < next + k; j++) {
      if (Error err = send_(*b.requests_[todo[j]])) {
        lock.Lock();
        ForgetUnsentLocked(b, run.id, todo, j, next + k);
        CancelLocked(run.id, err);
        return err;
      }
    }
    next += k;
  }
  return Error();
}

bool IPSetSocketFactory::CollectLost(const Run& run, int resends, std::vector<uint32_t>* todo, Error* result) {
  // Every request finished (Await saw pending at 0, with acquire), so what
  // their finishers stored before counting them is seen here too. A cancel
  // that comes only now, after the last reply, may be missed: it raced the
  // execution's end, and the batch error it sets stays for the next one.
  if (run.clean->load(std::memory_order_relaxed)) {
    *result = Error();
    return false;
  }
  MutexLock lock(mu_);
  Execution& e = *execs_[run.id];
  if (e.lost.empty() || e.canceled) {
    *result = e.err;
    return false;
  }
  if (resends == kIPSetMaxResends) {
    *result = e.lost_err;
    CancelLocked(run.id, *result);
    return false;
  }
  todo->swap(e.lost);
  e.lost.clear();
  std::sort(todo->begin(), todo->end());
  return true;
}

void IPSetSocketFactory::Await(const Run& run, Until until) {
  const bool replies = until == Until::kReplied;
  // Replies are most likely queued already: receive them here rather than
  // wait for another thread to.
  bool broken = false;
  if (rx_.Drain(replies ? run.pending : nullptr, &broken)) return;
  // Another receiver may have routed the last of them meanwhile; seen
  // without the lock, so that a thread with nothing left to wait for does
  // not queue for it behind the receivers.
  if (replies && run.pending->load(std::memory_order_acquire) == 0) return;
  MutexLock lock(mu_);
  auto ready = [&]() NETROSTER_REQUIRES(mu_) {
    return replies ? run.pending->load(std::memory_order_relaxed) == 0 : AdmittedLocked(run.id);
  };
  if (ready()) return;
  // The queue is empty: the missing replies are being routed by another
  // receiver or have yet to come, which the reader then waits for.
  Parked& p = replies ? execs_[run.id]->done : room_;
  p.count++;
  waiting_++;
  WakeReaderIfNeededLocked();
  while (!ready()) p.cv.Wait(mu_);
  waiting_--;
  p.count--;
}

// ---- under the lock

void IPSetSocketFactory::MakeHandover(IPSetSocketBatch& b, Handover* h) {
  if (b.exec_.load(std::memory_order_acquire) != kNoExecution) return;
  h->batch = b.weak_from_this();
  // Takes the place of the previous batch's wake-ups in the record.
  if (timeout_ns_.load(std::memory_order_relaxed) != 0) h->wakeups.Reserve(1);
}

uint32_t IPSetSocketFactory::RecordLocked(IPSetSocketBatch& b, Handover* h) {
  uint32_t id = b.exec_.load(std::memory_order_relaxed);
  if (id != kNoExecution) return id;
  // Made before the lock unless the record was given meanwhile.
  if (h->batch.expired()) h->batch = b.weak_from_this();
  // A batch marks its record free as it goes, without the lock; the record,
  // idle since its last execution, is given to a new batch. First the record
  // this thread had last, which its cache still holds (a connection thread
  // uses one batch at a time); else a few from where the last search ended;
  // when all are in use, one is added.
  thread_local std::pair<const IPSetSocketFactory*, uint32_t> last{nullptr, 0};
  const size_t n = execs_.size();
  if (last.first == this && last.second < n && execs_[last.second]->free.load(std::memory_order_acquire)) {
    id = last.second;
  }
  if (id == kNoExecution) {
    for (size_t probe = 0; id == kNoExecution && probe < std::min<size_t>(n, 8); probe++) {
      const size_t at = (reuse_from_ + probe) % n;
      if (execs_[at]->free.load(std::memory_order_acquire)) id = static_cast<uint32_t>(at);
    }
    if (id == kNoExecution) {
      id = static_cast<uint32_t>(n);
      execs_.push_back(std::make_unique<Execution>());
      execs_[id]->deadlines = std::make_unique<BatchDeadlines>([this, id](Clock::time_point due)
                                                                   NETROSTER_REQUIRES(mu_) {
        return ArmWakeup(execs_[id]->batch, due);
      });
    }
    // Moved on only by a search: a thread given its own record back leaves
    // the hint, and the line it shares with execs_, unwritten.
    reuse_from_ = id + 1;
    last = {this, id};
  }
  // The previous batch's parts go out in *h and are let go after the lock.
  Execution& e = *execs_[id];
  e.free.store(false, std::memory_order_relaxed);
  std::swap(e.batch, h->batch);
  std::swap(e.err, h->err);
  e.deadlines->Clear(&h->wakeups);
  b.exec_.store(id, std::memory_order_release);
  b.record_ = &e;
  return id;
}

size_t IPSetSocketFactory::RegisterLocked(IPSetSocketBatch& b, uint32_t id, const std::vector<uint32_t>& todo,
                                          size_t next) {
  Execution& e = *execs_[id];
  const size_t k = std::min(todo.size() - next, bound_.Room(table_.size()));
  // Raised before registration, so it never goes below zero.
  e.pending.fetch_add(static_cast<int64_t>(k), std::memory_order_relaxed);
  for (size_t j = next; j < next + k; j++) {
    const uint32_t i = todo[j];
    const uint32_t seq = b.requests_[i]->hdr.Seq;
    SeqTable::Entry old{0, 0};
    bool was_there = false;
    table_.Put(seq, SeqTable::Entry{id, i}, &old, &was_there);
    e.registered.push_back(seq);
    // The number came round again while its request was still waiting:
    // that request is sent again rather than left waiting for ever.
    if (was_there && old.exec != kNoExecution) LostLocked(old.exec, old.index, Error::Errno(EBUSY));
  }
  return k;
}

void IPSetSocketFactory::ForgetUnsentLocked(IPSetSocketBatch& b, uint32_t id, const std::vector<uint32_t>& todo,
                                            size_t from, size_t to) {
  size_t freed = 0;
  for (size_t j = from; j < to; j++) {
    const size_t slot = table_.Find(b.requests_[todo[j]]->hdr.Seq);
    if (slot == SeqTable::kNone) continue;
    const SeqTable::Entry at = table_.At(slot);
    // Still this execution's, or left in flight by a cancel that came
    // before the send failed.
    if (at.index != todo[j] || (at.exec != id && at.exec != kNoExecution)) continue;
    table_.EraseAt(slot);
    if (at.exec == id) DoneLocked(id);
    freed++;
  }
  WakeRoomWaitersLocked(freed);
}

bool IPSetSocketFactory::AdmittedLocked(uint32_t id) {
  return execs_[id]->canceled || broken_ || (!recovering_.load(std::memory_order_relaxed) &&
                                             bound_.Room(table_.size()) > 0);
}

void IPSetSocketFactory::CancelLocked(uint32_t id, const Error& err) {
  Execution& e = *execs_[id];
  e.err = err;
  e.canceled = true;
  e.clean.store(false, std::memory_order_relaxed);
  e.deadlines->WithdrawLatest();
  for (const uint32_t seq : e.registered) {
    const size_t slot = table_.Find(seq);
    if (slot == SeqTable::kNone || table_.At(slot).exec != id) continue;
    // Its reply is on its way: the request keeps its place in flight, so
    // that no more go out than the receive buffer holds, until the reply
    // comes and is dropped, or a loss clears the table.
    table_.At(slot).exec = kNoExecution;
    DoneLocked(id);
  }
  e.lost.clear();
  // This execution's own thread may be waiting for room.
  if (room_.count > 0) room_.cv.NotifyAll();
}

void IPSetSocketFactory::DoneLocked(uint32_t id) {
  Execution& e = *execs_[id];
  if (e.pending.fetch_sub(1, std::memory_order_release) == 1 && e.done.count > 0) e.done.cv.NotifyOne();
}

void IPSetSocketFactory::LostLocked(uint32_t id, uint32_t i, const Error& why) {
  Execution& e = *execs_[id];
  e.lost.push_back(i);
  e.clean.store(false, std::memory_order_relaxed);
  // A loss says why; a number come round (EBUSY) only when nothing else did.
  if (!e.lost_err || !why.IsErrno(EBUSY)) e.lost_err = why;
  e.msgs[i].clear();
  DoneLocked(id);
}

void IPSetSocketFactory::FinishLocked(size_t slot) {
  const uint32_t id = table_.At(slot).exec;
  table_.EraseAt(slot);
  if (id != kNoExecution) DoneLocked(id);
  bound_.Finished();
}

void IPSetSocketFactory::WakeRoomWaitersLocked(size_t freed) {
  if (room_.count == 0 || freed == 0) return;
  if (freed >= room_.count) {
    room_.cv.NotifyAll();
  } else {
    for (size_t i = 0; i < freed; i++) room_.cv.NotifyOne();
  }
}

void IPSetSocketFactory::FireDueLocked(uint32_t id, Clock::time_point now) {
  if (execs_[id]->deadlines->TakeDue(now)) CancelLocked(id, IPSetSocketBatchErrTimeout);
}

// ---- deadlines

Timer IPSetSocketFactory::ArmWakeup(const std::weak_ptr<IPSetSocketBatch>& b, Clock::time_point due) {
  return BatchDeadlines::ArmAt(*timers_, due, Clock::now(), [this, b, due] {
    // A live batch keeps its record; one that never executed has none yet,
    // and its execution arms again.
    if (auto batch = b.lock()) OnWakeup(batch->exec_.load(std::memory_order_acquire), due);
  });
}

void IPSetSocketFactory::OnWakeup(uint32_t id, Clock::time_point due) {
  if (id == kNoExecution) return;
  MutexLock lock(mu_);
  if (stopping_) return;  // the destructor stopped every wake-up; none is armed again
  // A wake-up never comes early, so its own due counts as passed.
  FireDueLocked(id, std::max(Clock::now(), due));
  execs_[id]->deadlines->Rearm();
}

// ---- a batch's record

void IPSetSocketFactory::Cancel(IPSetSocketBatch& b, const Error& err) {
  Handover h;
  MakeHandover(b, &h);
  MutexLock lock(mu_);
  CancelLocked(RecordLocked(b, &h), err);
}


// ---- receiving

void IPSetSocketFactory::HandleDatagram(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) {
  if (from.nl_pid != 0) {
    LogError("Receive: " + WrongSenderError(from.nl_pid).text());
    return;
  }
  MutexLock lock(mu_);
  size_t freed = 0;
  for (const NetlinkMessage& m : msgs) {
    const size_t slot = table_.Find(m.Header.Seq);
    if (slot == SeqTable::kNone) continue;  // never handed out, or finished
    if (m.Header.Pid != pid_) continue;  // not for this socket; the request waits on
    const SeqTable::Entry to = table_.At(slot);
    const bool end = m.Header.Type == NLMSG_ERROR || m.Header.Type == NLMSG_DONE;
    // A cancelled request's reply is dropped; it only frees its place.
    if (to.exec != kNoExecution) {
      Execution& e = *execs_[to.exec];
      if (end) {
        // A final reply too short for its code is not the kernel's; it still
        // ends its request, with an error.
        e.errors[to.index] = m.Data.size() < 4 ? Error::Errno(EBADMSG)
                                               : ReplyOutcome(static_cast<int32_t>(NativeUint32(m.Data.data())));
      } else {
        e.msgs[to.index].emplace_back(m.Data);
      }
    }
    if (end || (m.Header.Flags & NLM_F_MULTI) == 0) {
      FinishLocked(slot);
      freed++;
    }
  }
  WakeRoomWaitersLocked(freed);
}

bool IPSetSocketFactory::HandleReceiveError(const Error& err) {
  LogError("Receive: " + err.text(), {{"error", err}});
  if (NothingLost(err)) return true;
  MutexLock lock(mu_);
  if (SocketUnusable(err)) {
    broken_ = err;
    // Every execution with a request in flight; those between registrations
    // see the broken socket when they come back for room.
    std::vector<uint32_t> ids;
    table_.ForEach([&ids](const SeqTable::Entry& o) { ids.push_back(o.exec); });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const uint32_t id : ids) {
      if (id != kNoExecution) CancelLocked(id, err);
    }
    room_.cv.NotifyAll();
    return false;
  }
  // Replies were dropped (ENOBUFS) or a datagram was unreadable: which
  // requests lost theirs is unknown, so all outstanding ones go out again.
  LoseAllLocked(err, err.IsErrno(ENOBUFS));
  return true;
}

void IPSetSocketFactory::HandleQueueEmpty(uint64_t losses) {
  if (!recovering_.load(std::memory_order_relaxed)) return;
  MutexLock lock(mu_);
  if (losses_.load(std::memory_order_relaxed) == losses) EndRecoveryLocked();
}

void IPSetSocketFactory::LoseAllLocked(const Error& why, bool shrink) {
  // While the queue overflowed the kernel dropped every reply, also those
  // to requests sent after the drop was reported, and it delivers again only
  // once the queue is empty. So nothing is registered until a receiver has
  // emptied it; then the lost requests go out under new numbers. Cancelled
  // requests in flight are given up with the rest.
  recovering_ = true;
  losses_.fetch_add(1, std::memory_order_release);
  if (shrink) bound_.Shrink(table_.size());
  std::vector<SeqTable::Entry> given_up;
  table_.ForEach([&given_up](const SeqTable::Entry& o) { given_up.push_back(o); });
  table_.Clear();
  for (const SeqTable::Entry& o : given_up) {
    if (o.exec != kNoExecution) LostLocked(o.exec, o.index, why);
  }
  WakeReaderIfNeededLocked();  // the queue must be emptied
}

void IPSetSocketFactory::EndRecoveryLocked() {
  if (!recovering_) return;
  recovering_ = false;
  room_.cv.NotifyAll();
}

bool IPSetSocketFactory::ReaderNeededLocked() const {
  return stopping_ || waiting_ > 0 || recovering_.load(std::memory_order_relaxed);
}

void IPSetSocketFactory::WakeReaderIfNeededLocked() {
  // Only the reader waits on reader_wake_; with it receiving already, this
  // finds no waiter and costs no system call.
  if (ReaderNeededLocked()) reader_wake_.NotifyOne();
}

void IPSetSocketFactory::ServeResponses() {
  for (;;) {
    bool recovering;
    {
      // Idle while every execution receives for itself: a reader blocked in
      // poll would be woken by every reply for nothing.
      MutexLock lock(mu_);
      while (!ReaderNeededLocked()) reader_wake_.Wait(mu_);
      if (stopping_) return;
      recovering = recovering_.load(std::memory_order_relaxed);
    }
    // While recovering, an empty queue is the news: the kernel delivers
    // again only once the queue has been emptied.
    switch (rx_.WaitReadable(recovering)) {
      case ReplyReceiver::Wake::kInterrupted:
        return;
      case ReplyReceiver::Wake::kClosed:
        HandleReceiveError(ErrReceiveClosed());
        return;
      case ReplyReceiver::Wake::kReadable:
        break;
    }
    bool broken = false;
    rx_.Drain(nullptr, &broken);
    if (broken) return;
  }
}

// ---- batch

// The request list and the result lists belong to the batch's thread
// between executions: nothing is registered to it then, so no reply reaches
// them, and a deadline that fires walks only the numbers that were
// registered.

IPSetSocketBatch::~IPSetSocketBatch() {
  // Its record keeps the wake-ups until the record is given again; the
  // first, mostly the only one, ends now and costs the timer service no more.
  first_wakeup_.Stop();
  if (record_ != nullptr) record_->free.store(true, std::memory_order_release);
}

void IPSetSocketBatch::AddRequest(std::unique_ptr<NetlinkRequest> req) { requests_.push_back(std::move(req)); }

void IPSetSocketBatch::AddRequest(std::vector<std::unique_ptr<NetlinkRequest>> reqs) {
  for (auto& r : reqs) requests_.push_back(std::move(r));
}

void IPSetSocketBatch::Reset() {
  requests_.clear();
  msgs_.clear();
  errors_.clear();
}

Error IPSetSocketBatch::Execute() {
  if (requests_.empty()) return Error();
  return factory_->Execute(*this);
}

void IPSetSocketBatch::Cancel() { factory_->Cancel(*this, IPSetSocketBatchErrCanceled); }

}  // namespace netroster

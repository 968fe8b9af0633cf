#include "ipset/ipset_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/log.h"
#include "ipset/ipset_error.h"

namespace netroster {

const Error IPSetSocketBatchErrCanceled = Error::New("canceled");
const Error IPSetSocketBatchErrTimeout = Error::New("timeout");

namespace {

// Errors after which the socket cannot be read any more.
bool SocketUnusable(const Error& err) {
  return err.IsErrno(EBADF) || err.IsErrno(ENOTSOCK) || err.text() == "Receive called on a closed socket";
}

// Errors that lose nothing: the receive is simply tried again.
bool NothingLost(const Error& err) { return err.IsErrno(EINTR) || err.IsErrno(EAGAIN); }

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

}  // namespace

// ---- factory

IPSetSocketFactory::IPSetSocketFactory(uint32_t pid, IPSetSendFunc send, const IPSetSocketOptions& opts)
    : pid_(pid),
      send_(std::move(send)),
      timers_(opts.timers ? opts.timers : &TimerService::Default()),
      max_limit_(opts.max_in_flight ? opts.max_in_flight : kIPSetMaxInFlight),
      seq_(opts.first_seq),
      limit_(max_limit_) {}

IPSetSocketFactory::IPSetSocketFactory(std::unique_ptr<NetlinkSocket> nl, uint32_t pid, uint32_t limit,
                                       const IPSetSocketOptions& opts)
    : nl_(std::move(nl)),
      pid_(pid),
      send_([sock = nl_.get()](NetlinkRequest& r) { return sock->Send(r); }),
      timers_(opts.timers ? opts.timers : &TimerService::Default()),
      max_limit_(limit),
      seq_(opts.first_seq),
      limit_(limit) {}

IPSetSocketFactory::~IPSetSocketFactory() {
  if (reader_.joinable()) {
    uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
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
  uint32_t limit = opts.max_in_flight;
  if (limit == 0) {
    limit = std::clamp<uint32_t>(static_cast<uint32_t>(granted / kIPSetReplyBudget), 1, kIPSetMaxInFlight);
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int e = errno;
    nl->Close();
    return {nullptr, Error::Errno(e)};
  }
  std::unique_ptr<IPSetSocketFactory> f(new IPSetSocketFactory(std::move(nl), pid, limit, opts));
  f->stop_fd_ = stop_fd;
  f->reader_ = std::thread([p = f.get()] { p->ServeResponses(); });
  return {std::move(f), Error()};
}

void IPSetSocketFactory::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  timeout_ = timeout;
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::NewBatch() {
  return std::make_shared<IPSetSocketBatch>(IPSetSocketBatch::Key{}, this);
}

std::shared_ptr<IPSetSocketBatch> IPSetSocketFactory::GetBatch(uint32_t seq) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = req_.find(seq);
  if (it == req_.end()) return nullptr;
  return it->second.batch->shared_from_this();
}

uint32_t IPSetSocketFactory::MaxInFlight() {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

void IPSetSocketFactory::ServeResponses() {
  for (;;) {
    bool recovering;
    {
      std::lock_guard<std::mutex> lock(mu_);
      recovering = recovering_;
    }
    const int fd = nl_->GetFd();
    if (fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // While recovering, an empty queue is the news: the kernel delivers
      // again only once the reader has emptied it.
      const int n = poll(fds, 2, recovering ? 0 : -1);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      if (n == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        EndRecoveryLocked();
        continue;
      }
      // A failed poll is left to Receive to report.
    }
    auto [d, err] = nl_->Receive();
    if (err) {
      if (!HandleReceiveError(err)) return;
      continue;
    }
    HandleDatagram(d);
  }
}

void IPSetSocketFactory::HandleDatagram(const NetlinkDatagram& d) {
  if (d.from.nl_pid != 0) {
    LogError("Receive: Wrong sender portid " + std::to_string(d.from.nl_pid) + ", expected 0");
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  size_t freed = 0;
  for (const NetlinkMessage& m : d.msgs) {
    auto it = req_.find(m.Header.Seq);
    if (it == req_.end()) continue;           // never handed out, finished or cancelled
    if (m.Header.Pid != pid_) continue;       // not for this socket; the request waits on
    IPSetSocketBatch* b = it->second.batch;
    const uint32_t i = it->second.index;
    if (m.Header.Type == NLMSG_ERROR || m.Header.Type == NLMSG_DONE) {
      // A final reply too short for its code is not the kernel's; it still
      // ends its request, with an error.
      b->errors_[i] = m.Data.size() < 4 ? Error::Errno(EBADMSG)
                                        : IpsetReplyError(static_cast<int32_t>(NativeUint32(m.Data.data())));
      FinishLocked(it);
      freed++;
    } else {
      b->msgs_[i].emplace_back(m.Data);
      if ((m.Header.Flags & NLM_F_MULTI) == 0) {
        FinishLocked(it);
        freed++;
      }
    }
  }
  WakeAdmittedLocked(freed);
}

bool IPSetSocketFactory::HandleReceiveError(const Error& err) {
  LogError("Receive: " + err.text(), {{"error", err}});
  if (NothingLost(err)) return true;
  std::lock_guard<std::mutex> lock(mu_);
  if (SocketUnusable(err)) {
    broken_ = err;
    // Every batch with a request in flight; those between registrations see
    // broken_ when they come back for room.
    std::vector<IPSetSocketBatch*> batches;
    for (const auto& [seq, o] : req_) batches.push_back(o.batch);
    std::sort(batches.begin(), batches.end());
    batches.erase(std::unique(batches.begin(), batches.end()), batches.end());
    for (IPSetSocketBatch* b : batches) b->CancelLocked(err);
    admit_.notify_all();
    return false;
  }
  // Replies were dropped (ENOBUFS) or a datagram was unreadable: which
  // requests lost theirs is unknown, so all outstanding ones go out again.
  LoseAllLocked(err, err.IsErrno(ENOBUFS));
  if (!nl_) EndRecoveryLocked();  // no socket, no queue to empty
  return true;
}

void IPSetSocketFactory::FinishLocked(std::unordered_map<uint32_t, Outstanding>::iterator it) {
  IPSetSocketBatch* b = it->second.batch;
  req_.erase(it);
  b->wg_.Done();
  // Additive increase back towards the bound after a drop shrank it.
  if (limit_ < max_limit_ && ++finished_since_shrink_ >= limit_) {
    limit_++;
    finished_since_shrink_ = 0;
  }
}

void IPSetSocketFactory::LoseAllLocked(const Error& why, bool shrink) {
  // While the queue overflowed the kernel dropped every reply, also those
  // to requests sent after the drop was reported, and it delivers again only
  // once the queue is empty. So nothing is registered until the reader has
  // emptied it; then the lost requests go out under new numbers.
  recovering_ = true;
  if (shrink) {
    const uint32_t in_flight = static_cast<uint32_t>(std::min<size_t>(req_.size(), limit_));
    limit_ = std::max<uint32_t>(1, in_flight / 2);
    finished_since_shrink_ = 0;
  }
  for (auto& [seq, o] : req_) {
    IPSetSocketBatch* b = o.batch;
    b->lost_.push_back(o.index);
    b->lost_err_ = why;
    b->msgs_[o.index].clear();
    b->wg_.Done();
  }
  req_.clear();
}

void IPSetSocketFactory::EndRecoveryLocked() {
  if (!recovering_) return;
  recovering_ = false;
  admit_.notify_all();
}

void IPSetSocketFactory::WakeAdmittedLocked(size_t freed) {
  if (admit_waiters_ == 0 || freed == 0) return;
  if (freed >= admit_waiters_) {
    admit_.notify_all();
  } else {
    for (size_t i = 0; i < freed; i++) admit_.notify_one();
  }
}

// ---- batch

void IPSetSocketBatch::AddRequest(std::unique_ptr<NetlinkRequest> req) {
  std::lock_guard<std::mutex> lock(factory_->mu_);
  req_.push_back(std::move(req));
}

void IPSetSocketBatch::AddRequest(std::vector<std::unique_ptr<NetlinkRequest>> reqs) {
  std::lock_guard<std::mutex> lock(factory_->mu_);
  for (auto& r : reqs) req_.push_back(std::move(r));
}

void IPSetSocketBatch::Reset() {
  std::lock_guard<std::mutex> lock(factory_->mu_);
  req_.clear();
  msgs_.clear();
  errors_.clear();
}

void IPSetSocketBatch::Cancel() { cancel(IPSetSocketBatchErrCanceled); }

void IPSetSocketBatch::cancel(const Error& err) {
  std::lock_guard<std::mutex> lock(factory_->mu_);
  CancelLocked(err);
}

void IPSetSocketBatch::CancelLocked(const Error& err) {
  IPSetSocketFactory& f = *factory_;
  err_ = err;
  canceled_ = true;
  deadline_timer_.Stop();
  size_t freed = 0;
  for (const auto& r : req_) {
    auto it = f.req_.find(r->hdr.Seq);
    if (it == f.req_.end() || it->second.batch != this) continue;
    f.FinishLocked(it);
    freed++;
  }
  lost_.clear();
  f.WakeAdmittedLocked(freed);
  // This batch's own thread may be waiting for room.
  if (f.admit_waiters_ > 0) f.admit_.notify_all();
}

size_t IPSetSocketBatch::RegisterLocked(std::unique_lock<std::mutex>& lock, const std::vector<uint32_t>& pending,
                                        size_t next) {
  IPSetSocketFactory& f = *factory_;
  // Room is taken only for requests that are sent right after, and every
  // request in flight ends (reply, cancel, loss or a broken socket) without
  // waiting for room itself, so waiting here cannot deadlock.
  auto admitted = [&] { return canceled_ || f.broken_ || (!f.recovering_ && f.req_.size() < f.limit_); };
  if (!admitted()) {
    f.admit_waiters_++;
    f.admit_.wait(lock, admitted);
    f.admit_waiters_--;
  }
  if (canceled_) return 0;
  if (f.broken_) {
    CancelLocked(f.broken_);
    return 0;
  }
  const size_t k = std::min(pending.size() - next, static_cast<size_t>(f.limit_) - f.req_.size());
  // Raised before registration, so it never goes below zero.
  wg_.Add(static_cast<int64_t>(k));
  for (size_t j = next; j < next + k; j++) {
    const uint32_t i = pending[j];
    auto [it, fresh] = f.req_.try_emplace(req_[i]->hdr.Seq, IPSetSocketFactory::Outstanding{this, i});
    if (!fresh) {
      // The number came round again while its request was still waiting:
      // that request is sent again rather than left waiting for ever.
      IPSetSocketBatch* other = it->second.batch;
      other->lost_.push_back(it->second.index);
      if (!other->lost_err_) other->lost_err_ = Error::Errno(EBUSY);
      other->wg_.Done();
      it->second = IPSetSocketFactory::Outstanding{this, i};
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

  std::unique_lock<std::mutex> lock(f.mu_);
  seq_ = base;
  msgs_.assign(n, {});
  errors_.assign(n, Error());
  canceled_ = false;
  lost_.clear();
  lost_err_ = Error();
  if (f.timeout_.count() != 0) {
    // Replaces the handle without stopping the earlier timer: a deadline
    // bounds the execution that armed it and whatever runs when it fires.
    std::weak_ptr<IPSetSocketBatch> self = weak_from_this();
    deadline_timer_ = f.timers_->AfterFunc(f.timeout_, [self] {
      if (auto b = self.lock()) b->cancel(IPSetSocketBatchErrTimeout);
    });
  }

  for (int resends = 0;; resends++) {
    for (uint32_t j = 0; j < pending.size(); j++) req_[pending[j]]->hdr.Seq = base + j;  // modulo 2^32
    size_t next = 0;
    while (next < pending.size()) {
      const size_t k = RegisterLocked(lock, pending, next);
      if (k == 0) break;  // cancelled
      lock.unlock();
      for (size_t j = next; j < next + k; j++) {
        if (Error err = f.send_(*req_[pending[j]])) {
          cancel(err);
          return err;
        }
      }
      next += k;
      lock.lock();
    }
    lock.unlock();
    wg_.Wait();
    lock.lock();
    if (lost_.empty() || canceled_) break;
    if (resends == kIPSetMaxResends) {
      const Error err = lost_err_;
      CancelLocked(err);
      return err;
    }
    pending.swap(lost_);
    lost_.clear();
    std::sort(pending.begin(), pending.end());
    lock.unlock();
    base = f.seq_.fetch_add(static_cast<uint32_t>(pending.size()));
    lock.lock();
  }
  return err_;
}

}  // namespace netroster

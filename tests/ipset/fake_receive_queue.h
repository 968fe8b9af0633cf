// Stands in for the shared socket's receive queue: datagrams and receive
// errors are received in the order queued, then EAGAIN; the descriptor polls
// readable while anything is queued. A queued step of the test's own runs at
// its receive, which then finds the queue empty. Once closed it behaves as a
// closed socket.
#ifndef NETROSTER_TESTS_IPSET_FAKE_RECEIVE_QUEUE_H_
#define NETROSTER_TESTS_IPSET_FAKE_RECEIVE_QUEUE_H_

#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hex.h"
#include "ipset/reply_receiver.h"
#include "netlink/netlink_socket.h"

namespace netroster {

class FakeReceiveQueue {
 public:
  FakeReceiveQueue() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeReceiveQueue() { close(fd_); }
  FakeReceiveQueue(const FakeReceiveQueue&) = delete;
  FakeReceiveQueue& operator=(const FakeReceiveQueue&) = delete;

  // A datagram, as hex, from the kernel or the sender with this port id.
  void Push(std::string_view hex, uint32_t from_pid = 0) { PushItem(Item{Hex(hex), Error(), nullptr, from_pid}); }
  void PushError(Error err) { PushItem(Item{"", std::move(err), nullptr, 0}); }
  void PushStep(std::function<void()> step) { PushItem(Item{"", Error(), std::move(step), 0}); }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    Signal();
  }

  IPSetDatagramSource Source() {
    return IPSetDatagramSource{[this] {
                           std::lock_guard<std::mutex> lock(mu_);
                           return closed_ ? -1 : fd_;
                         },
                         [this](char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from) {
                           return Receive(area, msgs, from);
                         }};
  }

 private:
  struct Item {
    std::string bytes;
    Error err;
    std::function<void()> step;
    uint32_t from_pid;
  };

  void PushItem(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
    Signal();
  }

  void Signal() {
    const uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }

  Error Receive(char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      msgs->clear();
      if (closed_) return ErrReceiveClosed();
      if (items_.empty()) {
        uint64_t n;
        (void)!read(fd_, &n, sizeof n);  // not readable until the next push
        return Error::Errno(EAGAIN);
      }
      item = std::move(items_.front());
      items_.pop_front();
    }
    if (item.step) {  // outside the lock: the step may queue more
      item.step();
      return Error::Errno(EAGAIN);
    }
    if (item.err) return item.err;
    std::copy(item.bytes.begin(), item.bytes.end(), area);
    *from = sockaddr_nl{};
    from->nl_family = AF_NETLINK;
    from->nl_pid = item.from_pid;
    return ParseNetlinkMessagesInto(std::string_view(area, item.bytes.size()), msgs);
  }

  const int fd_;
  std::mutex mu_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace netroster

#endif  // NETROSTER_TESTS_IPSET_FAKE_RECEIVE_QUEUE_H_

// The shared socket's receiving side: receives datagrams from a source of
// datagrams, into storage of the receiving thread's own, and hands each one
// and every failed receive over to its sink.
//
// It keeps no shared state and takes no lock: the sink takes its own inside
// each call, so the receiver never holds the sink's lock nor is called back
// under it. Any number of threads may drain at once.
#ifndef NETROSTER_IPSET_REPLY_RECEIVER_H_
#define NETROSTER_IPSET_REPLY_RECEIVER_H_

#include <linux/netlink.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "netlink/netlink_socket.h"

namespace netroster {

// Where replies come from: the shared socket, or a test's stand-in.
struct IPSetDatagramSource {
  // The descriptor that polls readable while a datagram is queued; -1 once
  // the socket is closed.
  std::function<int()> fd;
  // Receives one queued datagram without waiting, as NetlinkSocket's
  // ReceiveInto with dontwait: EAGAIN when the queue is empty.
  std::function<Error(char* area, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from)> receive;
};

class ReplyReceiver {
 public:
  // What the receiver hands over. Called with no lock held.
  class Sink {
   public:
    // The messages of one received datagram, valid until the call returns.
    virtual void HandleDatagram(const sockaddr_nl& from, const std::vector<NetlinkMessage>& msgs) = 0;
    // A receive failed. False when the socket cannot be read any more.
    virtual bool HandleReceiveError(const Error& err) = 0;
    // Losses of replies declared so far; read before each receive.
    virtual uint64_t Losses() const = 0;
    // A receive found the queue empty; `losses` is what Losses() gave before
    // that receive began.
    virtual void HandleQueueEmpty(uint64_t losses) = 0;

   protected:
    ~Sink() = default;
  };

  // How a wait for a datagram ended.
  enum class Wake { kReadable, kInterrupted, kClosed };

  ReplyReceiver(IPSetDatagramSource source, Sink& sink) : source_(std::move(source)), sink_(sink) {}
  ~ReplyReceiver();
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // Makes what Interrupt signals; call once before WaitReadable.
  Error Open();

  // Receives and hands over queued datagrams, without waiting, until
  // *until_zero (when given) is zero (true) or the queue is empty (false).
  // After a failed receive the queue is emptied whatever until_zero says:
  // only an empty queue ends a loss, and this may be the only receiver.
  // *broken when the sink found the socket unusable.
  bool Drain(const std::atomic<int64_t>* until_zero, bool* broken);

  // Waits until a datagram may be queued (kReadable; at once when
  // look_only, which may also find none), Interrupt was called
  // (kInterrupted), or the socket is closed (kClosed).
  Wake WaitReadable(bool look_only);
  // Ends the current and every later WaitReadable.
  void Interrupt();

 private:
  const IPSetDatagramSource source_;
  Sink& sink_;
  int stop_fd_ = -1;  // eventfd that Interrupt signals
};

}  // namespace netroster

#endif  // NETROSTER_IPSET_REPLY_RECEIVER_H_

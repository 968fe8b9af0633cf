// Synchronous netlink exchange; the daemon itself does not call it.
#include "netlink/netlink_exec.h"

#include <cerrno>
#include <string>

#include "common/mutex.h"

namespace netroster {

void SocketHandle::Close() {
  if (Socket) Socket->Close();
}

bool ReplyCollector::Fail(Error err) {
  payloads_.clear();
  err_ = std::move(err);
  return true;
}

bool ReplyCollector::Feed(const NetlinkDatagram& d) {
  if (d.from.nl_pid != 0) {
    return Fail(WrongSenderError(d.from.nl_pid));
  }
  for (const NetlinkMessage& m : d.msgs) {
    if (m.Header.Seq != seq_) {
      if (shared_) continue;
      return Fail(Error::New("Wrong Seq nr " + std::to_string(m.Header.Seq) + ", expected " +
                             std::to_string(seq_)));
    }
    if (m.Header.Pid != own_pid_) continue;
    if (m.Header.Type == NLMSG_DONE || m.Header.Type == NLMSG_ERROR) {
      // The kernel always sends the 4-byte code; anything shorter ends the
      // exchange without reading past the message.
      if (m.Data.size() < 4) return Fail(Error::Errno(EBADMSG));
      int32_t code = static_cast<int32_t>(NativeUint32(m.Data.data()));
      if (code == 0) return true;
      return Fail(Error::Errno(static_cast<int32_t>(0u - static_cast<uint32_t>(code))));
    }
    if (res_type_ != 0 && res_type_ != m.Header.Type) continue;
    payloads_.emplace_back(m.Data);
    if ((m.Header.Flags & NLM_F_MULTI) == 0) return true;
  }
  return false;
}

// Unchecked: it locks only a shared socket, and Release unlocks it on every path.
std::pair<std::vector<std::string>, Error> NetlinkRequest::Execute(int sock_type, uint16_t res_type)
    NETROSTER_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<NetlinkSocket> sock;
  bool shared = false;
  auto it = Sockets.find(sock_type);
  if (it != Sockets.end() && it->second) {
    hdr.Seq = it->second->Seq.fetch_add(1) + 1;
    sock = it->second->Socket;
    shared = sock != nullptr;
  }

  if (shared) {
    sock->Lock();
  } else {
    auto [s, err] = GetNetlinkSocket(sock_type);
    if (err) return {{}, err};
    sock = std::move(s);
  }
  // Ends the exchange on every path: unlock a shared socket, close a private one.
  struct Release {
    NetlinkSocket* s;
    bool shared;
    ~Release() { shared ? s->Unlock() : s->Close(); }
  } release{sock.get(), shared};

  if (!shared) {
    if (Error err = sock->SetSendTimeout(SocketTimeoutTv)) return {{}, err};
    if (Error err = sock->SetReceiveTimeout(SocketTimeoutTv)) return {{}, err};
  }
  if (Error err = sock->Send(*this)) return {{}, err};
  auto [pid, pid_err] = sock->GetPid();
  if (pid_err) return {{}, pid_err};

  ReplyCollector collector(hdr.Seq, pid, res_type, shared);
  for (;;) {
    auto [d, err] = sock->Receive();
    if (err) return {{}, err};
    if (collector.Feed(d)) break;
  }
  if (collector.error()) return {{}, collector.error()};
  return {collector.payloads(), Error()};
}

}  // namespace netroster

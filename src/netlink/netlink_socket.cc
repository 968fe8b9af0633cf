/*
 * Wraps one netlink datagram socket. GetNetlinkSocket opens and binds it, Send serializes a
 * request to the kernel, and Receive or ReceiveInto take one datagram and split it into
 * header-plus-payload messages with ParseNetlinkMessagesInto. The descriptor is state shared in an
 * atomic: each call loads it once and fails on -1, which Close swaps in. ReceiveInto leaves
 * payloads pointing into the caller's area. Receive copies the used bytes into a shared string and
 * repoints the payloads there, so its datagram outlives the area.
 */
#include "netlink/netlink_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netroster {

namespace {

// A zeroed address with only the family set: port id 0 and no groups. In Send this names the
// kernel as destination; at bind it lets the kernel pick the port id.
sockaddr_nl KernelAddress() {
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  return sa;
}

}  // namespace

const Error& ErrReceiveClosed() {
  static const Error kErr = Error::New("Receive called on a closed socket");
  return kErr;
}

Error WrongSenderError(uint32_t portid) {
  return Error::New("Wrong sender portid " + std::to_string(portid) + ", expected 0");
}

std::pair<std::vector<NetlinkMessage>, Error> ParseNetlinkMessages(std::string_view datagram) {
  std::vector<NetlinkMessage> msgs;
  if (Error err = ParseNetlinkMessagesInto(datagram, &msgs)) return {{}, err};
  return {std::move(msgs), Error()};
}

Error ParseNetlinkMessagesInto(std::string_view datagram, std::vector<NetlinkMessage>* msgs) {
  msgs->clear();
  size_t off = 0;
  // Each pass reads one header. off never passes datagram.size(), so the subtraction cannot wrap,
  // and fewer than 16 bytes left end the loop.
  while (datagram.size() - off >= static_cast<size_t>(kNlMsghdrLen)) {
    const char* p = datagram.data() + off;
    uint32_t len = NativeUint32(p);
    // Len is rounded up to a multiple of 4 in 64 bits, so a Len near 2^32 cannot wrap; e.g. Len 21
    // gives 24, and Len 20 stays 20.
    uint64_t aligned = (uint64_t{len} + 3) & ~uint64_t{3};
    if (len < static_cast<uint32_t>(kNlMsghdrLen) || aligned > datagram.size() - off) {
      msgs->clear();
      return Error::Errno(EINVAL);
    }
    NetlinkMessage m;
    m.Header.Len = len;
    m.Header.Type = NativeUint16(p + 4);
    m.Header.Flags = NativeUint16(p + 6);
    m.Header.Seq = NativeUint32(p + 8);
    m.Header.Pid = NativeUint32(p + 12);
    // The payload leaves out the alignment padding: for Len 21 it is bytes 16 to 20, while off
    // moves on by 24.
    m.Data = datagram.substr(off + kNlMsghdrLen, len - kNlMsghdrLen);
    msgs->push_back(m);
    off += aligned;
  }
  return Error();
}

NetlinkSocket::NetlinkSocket(int fd) : fd_(fd), lsa_(KernelAddress()) {}

NetlinkSocket::~NetlinkSocket() { Close(); }

Error NetlinkSocket::Send(NetlinkRequest& req) {
  int fd = fd_.load();
  if (fd < 0) return Error::New("Send called on a closed socket");
  if (Error err = req.Check()) return err;
  std::string bytes = req.Serialize();
  // A signal interrupting sendto retries the whole datagram; any other failure returns its errno.
  while (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&lsa_),
                sizeof(lsa_)) < 0) {
    if (errno != EINTR) return Error::Errno(errno);
  }
  return Error();
}

std::pair<NetlinkDatagram, Error> NetlinkSocket::Receive() {
  // An area of this call's own: concurrent receives share nothing.
  std::unique_ptr<char[]> area(new char[kReceiveAreaLen]);
  NetlinkDatagram d;
  std::vector<NetlinkMessage> msgs;
  if (Error err = ReceiveInto(area.get(), false, &msgs, &d.from)) return {{}, err};
  // The messages move into storage of the datagram's own.
  size_t end = 0;
  // Payloads lie in increasing order, so the last one's end is the furthest byte used. Padding and
  // ignored trailing bytes after it are not copied, and with no messages end is 0.
  for (const NetlinkMessage& m : msgs) end = static_cast<size_t>(m.Data.data() + m.Data.size() - area.get());
  auto bytes = std::make_shared<const std::string>(area.get(), end);
  for (NetlinkMessage& m : msgs) {
    m.Data = std::string_view(bytes->data() + (m.Data.data() - area.get()), m.Data.size());
  }
  d.bytes = std::move(bytes);
  d.msgs = std::move(msgs);
  return {std::move(d), Error()};
}

Error NetlinkSocket::ReceiveInto(char* area, bool dontwait, std::vector<NetlinkMessage>* msgs, sockaddr_nl* from_nl) {
  msgs->clear();
  int fd = fd_.load();
  if (fd < 0) return ErrReceiveClosed();
  sockaddr_storage from{};
  socklen_t from_len;
  ssize_t n;
  do {
    from_len = sizeof(from);
    n = recvfrom(fd, area, kReceiveAreaLen, dontwait ? MSG_DONTWAIT : 0, reinterpret_cast<sockaddr*>(&from),
                 &from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::Errno(errno);
  // Checked before the copy into *from_nl, so only a netlink address of full size is read.
  if (from_len < sizeof(sockaddr_nl) || from.ss_family != AF_NETLINK) {
    return Error::New("Error converting to netlink sockaddr");
  }
  if (n < kNlMsghdrLen) return Error::New("Got short response from netlink");
  std::memcpy(from_nl, &from, sizeof(*from_nl));
  return ParseNetlinkMessagesInto(std::string_view(area, static_cast<size_t>(n)), msgs);
}

std::pair<uint32_t, Error> NetlinkSocket::GetPid() {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    return {0, Error::Errno(errno)};
  }
  if (len < sizeof(sockaddr_nl) || sa.ss_family != AF_NETLINK) {
    return {0, Error::New("Wrong socket type")};
  }
  return {reinterpret_cast<const sockaddr_nl*>(&sa)->nl_pid, Error()};
}

void NetlinkSocket::Close() {
  // The exchange hands the descriptor to exactly one caller, so only the first Close closes it.
  int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

int NetlinkSocket::GetFd() const { return fd_.load(); }

Error NetlinkSocket::SetSendTimeout(const timeval& tv) {
  if (setsockopt(fd_.load(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0) {
    return Error::Errno(errno);
  }
  return Error();
}

Error NetlinkSocket::SetReceiveTimeout(const timeval& tv) {
  if (setsockopt(fd_.load(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    return Error::Errno(errno);
  }
  return Error();
}

void NetlinkSocket::Lock() { mu_.Lock(); }

void NetlinkSocket::Unlock() { mu_.Unlock(); }

std::pair<std::unique_ptr<NetlinkSocket>, Error> GetNetlinkSocket(int protocol) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return {nullptr, Error::Errno(errno)};
  sockaddr_nl lsa = KernelAddress();
  if (bind(fd, reinterpret_cast<const sockaddr*>(&lsa), sizeof(lsa)) < 0) {
    // errno is saved first because close may change it.
    int err = errno;
    close(fd);
    return {nullptr, Error::Errno(err)};
  }
  return {std::make_unique<NetlinkSocket>(fd), Error()};
}

}  // namespace netroster

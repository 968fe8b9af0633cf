// One instance: Start wires the pieces; the other operations are theirs.
#include "service/daemon.h"

#include <sys/stat.h>

#include "common/timer.h"

namespace netroster {

// The order of steps matters: the classifier needs its ipset socket, its converted lists and both
// timeouts before Serve starts handing connections to the session. If the ipset socket fails,
// nothing is served and its error returns unprefixed.
Error Daemon::Start(std::shared_ptr<const Config> config) {
  cfg = std::move(config);
  auto [f, err] = NewIPSetSocket();
  if (err) return err;
  classifier_.factory = std::move(f);

  classifier_.WhiteListIPSet = GetSetsProto(cfg->WhiteListIPSet);
  classifier_.RemoteProxyListIPSet = GetSetsProto(cfg->RemoteProxyListIPSet);
  classifier_.IgnoreListIPSet = GetSetsProto(cfg->IgnoreListIPSet);
  classifier_.BlackListIPSet = GetSetsProto(cfg->BlackListIPSet);
  classifier_.GrayListIPSet = GetSetsProto(cfg->GrayListIPSet);
  classifier_.SplashIPSet = GetSetsProto(cfg->SplashIPSet);

  // A ResponseTimeout of 0 gives a zero duration, which the header describes as no ipset test
  // deadline.
  classifier_.factory->SetTimeout(MillisToNanos(cfg->ResponseTimeout));
  session_.SetRequestTimeout(cfg->RequestTimeout);

  ::umask(0);  // process-wide, never restored: files get the modes asked for

  // The handler captures this, so the instance must live as long as the connections it serves; a
  // Serve failure comes back prefixed "listen: ".
  if (Error serr = Serve("unix", cfg->Socket, cfg->UserName, [this](UnixConn& c) { ProcessClientConn(c); })) {
    return serr.Prefix("listen");
  }
  return Error();
}

Error Daemon::Serve(const std::string& network, const std::string& address, const std::string& group_name,
                    ConnHandler handler) {
  return acceptor_.Serve(network, address, group_name, std::move(handler));
}

void Daemon::ServeListener(UnixListener* listener, ConnHandler handler) {
  acceptor_.ServeListener(listener, std::move(handler));
}

// Every connection goes through the session, which owns the request counter and the request
// timeout.
void Daemon::ProcessClientConn(UnixConn& conn) { session_.ProcessClientConn(conn); }

std::pair<std::string, Error> Daemon::ProcessClientRequest(api::Request req) {
  return classifier_.ProcessClientRequest(std::move(req));
}

bool Daemon::ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                               const std::array<uint8_t, 16>& ip, uint8_t family) {
  return classifier_.ProcessIPSetCheck(batch, list, ip, family);
}

std::vector<IPSetProto> Daemon::GetSetsProto(const std::vector<std::string>& names) const {
  return classifier_.GetSetsProto(names);
}

uint64_t Daemon::RequestId() { return session_.RequestId(); }

}  // namespace netroster

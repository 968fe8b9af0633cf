// Classification of one client request against the Daemon's six lists.
#include <memory>
#include <string>
#include <vector>

#include "ipset/ipset_request.h"
#include "service/address.h"
#include "service/daemon.h"

namespace netroster {

std::vector<IPSetProto> Daemon::GetSetsProto(const std::vector<std::string>& names) const {
  return netroster::GetSetsProto(names);
}

std::pair<std::string, Error> Daemon::ProcessClientRequest(api::Request req) {
  api::Response answer;
  answer.Ip = std::move(req.Ip);
  answer.Result = api::Response_Result::IP_NOT_FOUND;

  if (const std::optional<Address> addr = ParseAddress(answer.Ip)) {
    std::shared_ptr<IPSetSocketBatch> batch = factory->NewBatch();
    const std::pair<const std::vector<IPSetProto>*, api::Response_Result> kOrder[] = {
        {&WhiteListIPSet, api::Response_Result::IP_WHITE},
        {&RemoteProxyListIPSet, api::Response_Result::IP_REMOTE_PROXY},
        {&BlackListIPSet, api::Response_Result::IP_BLACK},
        {&IgnoreListIPSet, api::Response_Result::IP_NOT_FOUND},
        {&GrayListIPSet, api::Response_Result::IP_GRAY},
        {&SplashIPSet, api::Response_Result::IP_GRAY_SPLASH},
    };
    for (const auto& [list, result] : kOrder) {
      if (ProcessIPSetCheck(*batch, *list, addr->IP, addr->Family)) {
        answer.Result = result;
        break;
      }
    }
  }

  auto [data, err] = answer.Marshal();
  if (err) return {"", err};
  if (data.size() > kMaxAnswerPayload) {
    return {"", Error::New("response too long: " + std::to_string(data.size()) + " bytes")};
  }
  std::string frame;
  frame.reserve(2 + data.size());
  frame.push_back(static_cast<char>(data.size() >> 8));
  frame.push_back(static_cast<char>(data.size() & 0xFF));
  frame.append(data);
  return {std::move(frame), Error()};
}

bool Daemon::ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                               const std::array<uint8_t, 16>& ip, uint8_t family) {
  if (list.empty()) return false;
  // Handed over together: the batch takes the factory lock once per list.
  std::vector<std::unique_ptr<NetlinkRequest>> reqs;
  IPSetEntry entry;  // the same element for every set of the list
  entry.IP = std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
  for (const IPSetProto& set : list) {
    if (set.Family != family) continue;
    reqs.push_back(newIpsetTestRequest(set.SetName, entry));
  }
  if (!reqs.empty()) batch.AddRequest(std::move(reqs));
  // Also with nothing added: after a failed execution the batch still holds
  // that list's requests and its error, so this list fails too.
  if (batch.Execute()) return false;
  for (const Error& slot : batch.Errors()) {
    if (!slot) return true;
  }
  batch.Reset();
  return false;
}

}  // namespace netroster

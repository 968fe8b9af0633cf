// Classification of one client request against the six lists.
#include "service/classifier.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "ipset/ipset_error.h"
#include "ipset/ipset_request.h"
#include "service/address.h"
#include "service/frame.h"

namespace netroster {

namespace {

// The outcomes of a TEST that count as a miss and say nothing is wrong: the
// address is not in the set, or the set does not exist (configured sets need
// not).
bool PlainMiss(const Error& outcome) {
  return (outcome.domain() == Error::Domain::kIPSet && outcome.code() == static_cast<int64_t>(IPSET_ERR_EXIST)) ||
         outcome.IsErrno(ENOENT);
}

// A set name as a record shows it: a name long enough to break its request
// is cut rather than written whole every second.
std::string SetField(const std::string& name) { return LogExcerpt(name, 64); }

// The set of the i-th request that a list added for the family: sets of
// other families, and those whose request could not be built, added none.
// Walks the list again, as only failures need it.
const IPSetProto* SetOfRequest(const std::vector<IPSetProto>& list, uint8_t family, const IPSetEntry& entry,
                               size_t i) {
  for (const IPSetProto& set : list) {
    if (set.Family != family || newIpsetTestRequest(set.SetName, entry)->Check()) continue;
    if (i-- == 0) return &set;
  }
  return nullptr;
}

}  // namespace

std::vector<IPSetProto> Classifier::GetSetsProto(const std::vector<std::string>& names) const {
  return netroster::GetSetsProto(names);
}

std::pair<std::string, Error> Classifier::ProcessClientRequest(api::Request req) {
  api::Response answer;
  answer.Ip = std::move(req.Ip);
  answer.Result = api::Response_Result::IP_NOT_FOUND;

  if (const std::optional<Address> addr = ParseAddress(answer.Ip)) {
    std::shared_ptr<IPSetSocketBatch> batch = factory->NewBatch();
    const struct {
      const std::vector<IPSetProto>* list;
      api::Response_Result result;
      const char* name;  // the configuration key, for failure records
    } kOrder[] = {
        {&WhiteListIPSet, api::Response_Result::IP_WHITE, "whitelist_ipset"},
        {&RemoteProxyListIPSet, api::Response_Result::IP_REMOTE_PROXY, "remote_proxy_ipset"},
        {&BlackListIPSet, api::Response_Result::IP_BLACK, "blacklist_ipset"},
        {&IgnoreListIPSet, api::Response_Result::IP_NOT_FOUND, "ignorelist_ipset"},
        {&GrayListIPSet, api::Response_Result::IP_GRAY, "graylist_ipset"},
        {&SplashIPSet, api::Response_Result::IP_GRAY_SPLASH, "splash_ipset"},
    };
    bool failed = false;
    for (const auto& [list, result, name] : kOrder) {
      if (CheckList(*batch, *list, name, addr->IP, addr->Family, &failed)) {
        answer.Result = result;
        break;
      }
    }
  }

  auto [data, err] = answer.Marshal();
  if (err) return {"", err};
  std::optional<std::string> frame = EncodeFrame(data);
  if (!frame) return {"", Error::New("response too long: " + std::to_string(data.size()) + " bytes")};
  return {std::move(*frame), Error()};
}

bool Classifier::ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                                   const std::array<uint8_t, 16>& ip, uint8_t family) {
  bool failed = false;
  return CheckList(batch, list, "", ip, family, &failed);
}

bool Classifier::CheckList(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list, const char* name,
                           const std::array<uint8_t, 16>& ip, uint8_t family, bool* failed) {
  if (list.empty()) return false;
  // Handed over together: the batch takes the factory lock once per list.
  std::vector<std::unique_ptr<NetlinkRequest>> reqs;
  IPSetEntry entry;  // the same element for every set of the list
  entry.IP = std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
  for (const IPSetProto& set : list) {
    if (set.Family != family) continue;
    std::unique_ptr<NetlinkRequest> req = newIpsetTestRequest(set.SetName, entry);
    // A request that cannot be sent (a name too long to encode) is that
    // set's miss alone: in the batch its send would fail the whole list.
    if (Error err = req->Check()) {
      uint64_t left_out = 0;
      if (FailureRecordDue(kFailSet, &left_out)) {
        WriteFailure(err, left_out, {{"list", name}, {"set", SetField(set.SetName)}});
      }
      continue;
    }
    reqs.push_back(std::move(req));
  }
  const size_t added = reqs.size();
  if (!reqs.empty()) batch.AddRequest(std::move(reqs));
  // Also with nothing added: after a failed execution the batch still holds
  // that list's requests and its error, so this list fails too.
  if (Error err = batch.Execute()) {
    uint64_t left_out = 0;
    if (!*failed && FailureRecordDue(err.Is(IPSetSocketBatchErrTimeout) ? kFailTimeout : kFailExecution, &left_out)) {
      WriteFailure(err, left_out, {{"list", name}});
    }
    *failed = true;
    return false;
  }
  // This list's requests are the last of the batch (after a success it holds
  // no others, unless a caller kept a hit's batch for more lists).
  bool hit = false;
  const std::vector<Error>& slots = batch.Errors();
  const size_t first = slots.size() - std::min(slots.size(), added);
  for (size_t i = 0; i < slots.size(); i++) {
    if (!slots[i]) {
      hit = true;
    } else if (uint64_t left_out = 0; !PlainMiss(slots[i]) && FailureRecordDue(kFailSet, &left_out)) {
      const IPSetProto* set = i >= first ? SetOfRequest(list, family, entry, i - first) : nullptr;
      WriteFailure(slots[i], left_out, {{"list", name}, {"set", set ? SetField(set->SetName) : ""}});
    }
  }
  if (hit) return true;
  batch.Reset();
  return false;
}

bool Classifier::FailureRecordDue(FailureKind kind, uint64_t* left_out) {
  return failureLimits[kind].Allow(failureClock(), left_out);
}

void Classifier::WriteFailure(const Error& err, uint64_t left_out, LogFields fields) {
  fields.emplace_back("error", err);
  fields.emplace_back("suppressed", left_out);
  LogError("classify: " + err.text(), std::move(fields));
}

}  // namespace netroster

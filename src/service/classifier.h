// The classifier: answers one decoded request with the class of the first of
// six lists of kernel sets that holds its address, through the shared ipset
// socket.
//
// Threads: the thread that sets it up (fills the lists and the factory), then
// every connection thread at once (ProcessClientRequest).
// Guards: nothing is locked here. The lists, `factory` and `failureClock` are
// set before the first request and only read afterwards; a thread's start
// orders those writes before its reads. The factory guards itself; each
// request has a batch of its own; the failure limiters are lock-free.
#ifndef NETROSTER_SERVICE_CLASSIFIER_H_
#define NETROSTER_SERVICE_CLASSIFIER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "ipset/ipset_socket.h"
#include "protocol/message.h"
#include "service/ipset_proto.h"

namespace netroster {

class Classifier {
 public:
  // The configured set names as IPSetProto entries, in order; malformed
  // names and empty set names are left out. Reads nothing of the classifier.
  std::vector<IPSetProto> GetSetsProto(const std::vector<std::string>& names) const;

  // Classifies the request's address and returns the framed Response: two
  // bytes of big-endian length, then the encoded Response. The lists are
  // tested in the order white, remote proxy, black, ignore, gray, splash,
  // through one batch of `factory`; the first list holding the address gives
  // the class. A text that is no address is echoed with IP_NOT_FOUND and
  // tests nothing.
  //
  // Error: only when the encoded Response exceeds 65535 bytes (an address
  // text of 65530 bytes), whose length no frame can carry. The frame is then
  // empty and the error reads "response too long: N bytes"; the connection
  // must send nothing for it and end, logging the error as it would a failed
  // write.
  std::pair<std::string, Error> ProcessClientRequest(api::Request req);

  // True when a set of the list whose family is `family` holds the 16-byte
  // address. An empty list is false at once. Otherwise one TEST per set of
  // that family is added and the batch executed; a failed execution is false
  // and leaves the batch as it is, a list without a hit is false and resets
  // the batch, a hit is true and leaves the batch untouched. A TEST that
  // cannot be encoded (a set name too long) is not added: it is that set's
  // miss alone.
  bool ProcessIPSetCheck(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list,
                         const std::array<uint8_t, 16>& ip, uint8_t family);

  // Failures that count as a miss without the kernel's word are written as
  // error records "classify: CAUSE" with the fields "error", "list" (the
  // list's configuration key), "set" for one set's failure, and
  // "suppressed": at most one record a second for each kind, carrying the
  // number left out since the one before. A failed execution is written
  // once per request (the lists after it fail with the error the batch
  // keeps); a TEST answered "exist" (not in the set) or "no such file or
  // directory" (no such set) is no failure. The answers stay as they are.
  // Kinds: a deadline that passed, another failed execution (send or
  // receive), one set's TEST answered with an error or not encodable.
  enum FailureKind { kFailTimeout, kFailExecution, kFailSet, kFailKinds };

  // Declared in the order they are filled; tested in another (above).
  std::vector<IPSetProto> WhiteListIPSet;
  std::vector<IPSetProto> RemoteProxyListIPSet;
  std::vector<IPSetProto> IgnoreListIPSet;
  std::vector<IPSetProto> BlackListIPSet;
  std::vector<IPSetProto> GrayListIPSet;
  std::vector<IPSetProto> SplashIPSet;
  // The shared ipset socket; guarded by its own lock.
  std::unique_ptr<IPSetSocketFactory> factory;
  // The failure limits' clock; a test may set its own before the first request.
  std::function<LogLimiter::Clock::time_point()> failureClock = [] { return LogLimiter::Clock::now(); };

 private:
  // ProcessIPSetCheck for the list named `name` in failure records; *failed
  // tells whether an execution of this request failed before, and is set by
  // one that fails.
  bool CheckList(IPSetSocketBatch& batch, const std::vector<IPSetProto>& list, const char* name,
                 const std::array<uint8_t, 16>& ip, uint8_t family, bool* failed);
  // True when a failure record of this kind may be written now, with the
  // number left out before it in *left_out; false counts it as left out.
  bool FailureRecordDue(FailureKind kind, uint64_t* left_out);
  // Writes the failure record "classify: CAUSE" with the fields.
  static void WriteFailure(const Error& err, uint64_t left_out, LogFields fields);

  std::array<LogLimiter, kFailKinds> failureLimits;  // lock-free
};

}  // namespace netroster

#endif  // NETROSTER_SERVICE_CLASSIFIER_H_

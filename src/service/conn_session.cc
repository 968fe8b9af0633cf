// One client connection: frames in, classified answers out.
#include "service/conn_session.h"

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/timer.h"
#include "service/frame.h"
#include "service/process.h"

namespace netroster {
namespace {

// Payload bytes a "parse request" record shows.
constexpr size_t kParseRequestDataShown = 256;

}  // namespace

void ConnSession::ProcessClientConn(UnixConn& conn) {
  FrameReader reader([&conn](char* buf, size_t n) { return conn.Read(buf, n); });
  const std::chrono::nanoseconds timeout = MillisToNanos(requestTimeout_);
  const bool renew = timeout.count() > 0;
  if (renew) conn.SetDeadline(DeadlineAfter(UnixConn::Clock::now(), timeout));  // a failure is not looked at

  std::string_view payload;
  while (reader.Next(&payload)) {
    const uint64_t id = RequestId();

    // The peer, for the log only; anew for every frame.
    std::string process_name;
    std::string process_path;
    auto [proc, perr] = ConnProcess(conn);
    if (perr) {
      process_name = perr.text();
      process_path = "ConnProcessError: " + perr.text();
    } else {
      auto [name, nerr] = proc->Name();
      process_name = nerr ? "ProcessNameError: " + nerr.text() : name;
      auto [path, xerr] = proc->Exe();
      process_path = xerr ? "ProcessPathError: " + xerr.text() : path;
    }
    // Whether the peer still runs; false when it was not identified.
    auto process_exist = [&p = proc] { return p ? p->IsRunning().first : false; };

    if (LogEnabled(LogLevel::kDebug)) {
      LogDebug("--[svc:" + std::to_string(id) + "]->> " + std::string(payload), {{"process_name", process_name}});
    }

    api::Request req;
    if (Error err = req.Unmarshal(payload)) {
      // The payload cut short: a client sending large frames that do not
      // decode would otherwise write several log bytes for each byte sent.
      LogError("parse request: " + err.text(), {{"error", err},
                                                {"data", LogExcerpt(payload, kParseRequestDataShown)},
                                                {"len", static_cast<long long>(payload.size())},
                                                {"process_name", process_name},
                                                {"process_path", process_path}});
      return;
    }

    auto [answer, aerr] = classifier_.ProcessClientRequest(std::move(req));
    if (aerr) {  // no frame can carry it: nothing is written
      LogError("connection serve: " + aerr.text(), {{"error", aerr},
                                                    {"process_name", process_name},
                                                    {"process_path", process_path},
                                                    {"process_exist", process_exist()}});
      return;
    }
    if (LogEnabled(LogLevel::kDebug)) {
      LogDebug("<-[svc:" + std::to_string(id) + "]--- " + answer, {{"process_name", process_name}});
    }

    if (renew) conn.SetDeadline(DeadlineAfter(UnixConn::Clock::now(), timeout));
    if (Error err = conn.Write(answer)) {
      LogError("connection serve: " + err.text(), {{"error", err},
                                                   {"process_name", process_name},
                                                   {"process_path", process_path},
                                                   {"process_exist", process_exist()}});
      return;
    }
  }
  if (const Error err = reader.err(); shouldLogError(err)) LogError("read: " + err.text(), {{"error", err}});
}

uint64_t ConnSession::RequestId() { return static_cast<uint32_t>(requestId.fetch_add(1) + 1); }

}  // namespace netroster

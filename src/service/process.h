// The process at the other end of a client connection, for the log.
//
// Process information comes from the proc file system at the root named by
// the environment variable "HOST_PROC" (default "/proc").
#ifndef NETROSTER_SERVICE_PROCESS_H_
#define NETROSTER_SERVICE_PROCESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "service/unix_conn.h"

namespace netroster {

// One process, found by its id. Used by one thread only.
class Process {
 public:
  // Looks the process up; "process does not exist" when there is none.
  static std::pair<std::unique_ptr<Process>, Error> New(int32_t pid);

  int32_t pid() const { return pid_; }
  // The process name; names the kernel cut at 15 bytes are completed from
  // the first argument of the argument list, of which no more is read (at
  // most 128 KiB: the kernel's limit for one argument). Kept once read.
  std::pair<std::string, Error> Name();
  // The target of the process's "exe" link.
  std::pair<std::string, Error> Exe();
  // True while the same process (same id, same start time) still runs.
  std::pair<bool, Error> IsRunning();
  // The start time in milliseconds since the epoch, a whole second.
  std::pair<int64_t, Error> CreateTime();

 private:
  explicit Process(int32_t pid) : pid_(pid) {}

  const int32_t pid_;
  std::string name_;         // empty until read
  int64_t create_time_ = 0;  // 0 until read
};

// The process id from the connection's peer credentials (SO_PEERCRED).
std::pair<int32_t, Error> connProcessPid(UnixConn& conn);

// The process at the other end of the connection.
std::pair<std::unique_ptr<Process>, Error> ConnProcess(UnixConn& conn);

// The process information root: "HOST_PROC" when set and not empty, else
// "/proc".
std::string ProcRoot();

}  // namespace netroster

#endif  // NETROSTER_SERVICE_PROCESS_H_

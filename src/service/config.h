// The configuration of one service instance, read from the ini file and the
// shared key file.
#ifndef NETROSTER_SERVICE_CONFIG_H_
#define NETROSTER_SERVICE_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace netroster {

// Built-in values, fixed at build time (see build_settings.cmake).
extern const char kDefaultSharedKey[];     // used when the key file gives none
extern const char kDefaultSentryEndpoint[];  // used when "sentry" is empty

// The configuration of one run. Never changed after ConfigLoad returns it.
struct Config {
  std::string LogFilename;  // "log"; stored only
  std::string Sentry;       // "sentry"; stored only
  std::string Socket;       // "socket": path of the client socket
  std::string SharedKey;    // content of "shared_key_file"; stored only, never logged
  int64_t RequestTimeout = 0;   // "request_timeout_ms": connection deadline when > 0
  int64_t ResponseTimeout = 0;  // "response_timeout_ms": ipset test deadline, 0 = none
  std::vector<std::string> WhiteListIPSet;        // "whitelist_ipset"
  std::vector<std::string> RemoteProxyListIPSet;  // "remote_proxy_ipset"
  std::vector<std::string> BlackListIPSet;        // "blacklist_ipset"
  std::vector<std::string> IgnoreListIPSet;       // "ignorelist_ipset"
  std::vector<std::string> GrayListIPSet;         // "graylist_ipset"
  std::vector<std::string> SplashIPSet;           // "splash_ipset"
  std::string UserName;  // "user_name": the group that owns the socket file

  // Predicates for other callers (config_predicates.cc); the daemon itself
  // does not call them.

  // LogFilename is not empty.
  bool IsLogfileEnabled() const;
  // Sentry is neither empty nor exactly "off".
  bool IsSentryEnabled() const;
  // LogFilename is not empty.
  bool IsVerboseLoggingMode() const;
};

// Reads the ini file at path and the key file that it names. Absent, empty
// and unusable values take their defaults silently. The only error is a
// failure to read the ini file: "fail to read config: CAUSE".
std::pair<std::shared_ptr<const Config>, Error> ConfigLoad(const std::string& path);

// The largest key file that loadKeyFile reads (64 KiB): a key is a few
// dozen bytes, and a file past this is no key.
inline constexpr size_t kMaxKeyFileSize = 64 << 10;

// The content of the key file at path, trimmed of white space. When the file
// cannot be read, is not a regular file, is larger than kMaxKeyFileSize or
// holds only white space, writes one warning record and returns default_key.
std::string loadKeyFile(const std::string& path, const std::string& default_key);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_CONFIG_H_

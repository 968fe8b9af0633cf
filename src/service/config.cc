/*
 * Builds a Config from the ini file and the shared key file. ConfigLoad parses the ini, then reads
 * each key through IniFile accessors that fall back to built-in defaults. Text and Int write a
 * chosen default back into the ini, so a later value that refers to an earlier key by %(name)s
 * sees that default. List values go through ListOr, which returns the built-in list when the entry
 * yields no items and writes nothing back. loadKeyFile reads the key file with a size limit and
 * falls back to the built-in key, logging a warning.
 */
#include "service/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "service/ini.h"
#include "service/read_file.h"

#ifndef NETROSTER_DEFAULT_SHARED_KEY
#error "NETROSTER_DEFAULT_SHARED_KEY comes from build_settings.cmake"
#endif
#ifndef NETROSTER_DEFAULT_SENTRY_ENDPOINT
#error "NETROSTER_DEFAULT_SENTRY_ENDPOINT comes from build_settings.cmake"
#endif

namespace netroster {

const char kDefaultSharedKey[] = NETROSTER_DEFAULT_SHARED_KEY;
const char kDefaultSentryEndpoint[] = NETROSTER_DEFAULT_SENTRY_ENDPOINT;

namespace {

const char kDefaultSocket[] = "/var/run/vardelon/libnetroster-daemon.sock";
const char kDefaultKeyFile[] = "/opt/vrd4_kovr_vardel/key";
const char kDefaultUserName[] = "vardelon-portvane";
constexpr int64_t kDefaultRequestTimeoutMs = 60000;
constexpr int64_t kDefaultResponseTimeoutMs = 0;

const std::vector<std::string> kDefaultWhiteList = {
    "vrd4.ipv4.whitelist.full_access",        "vrd4.ipv4.whitelist.static",
    "vrd4.ipv4.whitelist.custom",             "vrd4.ipv4.whitelist",
    "ipv6://vrd4.ipv6.whitelist.full_access", "ipv6://vrd4.ipv6.whitelist.static",
    "ipv6://vrd4.ipv6.whitelist.custom",      "ipv6://vrd4.ipv6.whitelist",
};
const std::vector<std::string> kDefaultRemoteProxyList = {
    "vrd4.ipv4.remote_proxy", "vrd4.ipv4.remote_proxy_static",
    "ipv6://vrd4.ipv6.remote_proxy", "ipv6://vrd4.ipv6.remote_proxy_static",
};
const std::vector<std::string> kDefaultBlackList = {
    "vrd4.ipv4.blacklist", "vrd4.ipv4.blacklist.custom",
    "ipv6://vrd4.ipv6.blacklist", "ipv6://vrd4.ipv6.blacklist.custom",
};
const std::vector<std::string> kDefaultIgnoreList = {"vrd4.ipv4.ignorelist", "ipv6://vrd4.ipv6.ignorelist"};
const std::vector<std::string> kDefaultGrayList = {"vrd4.ipv4.graylist", "ipv6://vrd4.ipv6.graylist"};
const std::vector<std::string> kDefaultSplashList = {"vrd4.ipv4.graysplashlist",
                                                     "ipv6://vrd4.ipv6.graysplashlist"};

// Only a value that ParseIniList turns into no items, such as an absent or empty one, takes def; a
// lone "," gives one empty name and is kept.
std::vector<std::string> ListOr(IniFile* ini, const std::string& key, const std::vector<std::string>& def) {
  std::vector<std::string> v = ini->List(key);
  return v.empty() ? def : v;
}

}  // namespace

std::pair<std::shared_ptr<const Config>, Error> ConfigLoad(const std::string& path) {
  auto [ini, err] = IniFile::Load(path);
  if (err) return {nullptr, err.Prefix("fail to read config")};

  // The order of the reads matters to references between keys.
  auto cfg = std::make_shared<Config>();
  cfg->LogFilename = ini->Text("log", "");
  cfg->Sentry = ini->Text("sentry", kDefaultSentryEndpoint);
  cfg->Socket = ini->Text("socket", kDefaultSocket);
  cfg->SharedKey = loadKeyFile(ini->Text("shared_key_file", kDefaultKeyFile), kDefaultSharedKey);
  // A value that ParseIniInt rejects, such as "60s", takes the default, and the default is then
  // stored as the key's text.
  cfg->RequestTimeout = ini->Int("request_timeout_ms", kDefaultRequestTimeoutMs);
  cfg->ResponseTimeout = ini->Int("response_timeout_ms", kDefaultResponseTimeoutMs);
  cfg->WhiteListIPSet = ListOr(ini.get(), "whitelist_ipset", kDefaultWhiteList);
  cfg->RemoteProxyListIPSet = ListOr(ini.get(), "remote_proxy_ipset", kDefaultRemoteProxyList);
  cfg->BlackListIPSet = ListOr(ini.get(), "blacklist_ipset", kDefaultBlackList);
  cfg->IgnoreListIPSet = ListOr(ini.get(), "ignorelist_ipset", kDefaultIgnoreList);
  cfg->GrayListIPSet = ListOr(ini.get(), "graylist_ipset", kDefaultGrayList);
  cfg->SplashIPSet = ListOr(ini.get(), "splash_ipset", kDefaultSplashList);
  cfg->UserName = ini->Text("user_name", kDefaultUserName);
  return {std::move(cfg), Error()};
}

std::string loadKeyFile(const std::string& path, const std::string& default_key) {
  // Open and read failures, and files over kMaxKeyFileSize, come back as err; the warnings carry
  // only the path and the error.
  auto [data, err] = ReadLimitedFile(path, kMaxKeyFileSize);
  if (err) {
    LogWarning("Key file " + path + " read error (default value used): " + err.text(),
               {{"error", err}, {"filename", path}});
    return default_key;
  }
  // Surrounding whitespace, including non-ASCII spaces and a final line feed, is dropped; inner
  // whitespace stays part of the key.
  const std::string_view key = TrimUnicodeSpace(data);
  // A key that is empty after trimming is refused like a read failure; the warning carries an
  // empty Error since nothing failed.
  if (key.empty()) {
    LogWarning("Key file " + path + " read error (default value used): empty",
               {{"error", Error()}, {"filename", path}});
    return default_key;
  }
  return std::string(key);
}

}  // namespace netroster

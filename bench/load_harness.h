// What the daemon benchmark and the daemon's load test share: kernel sets
// for the lists of an ini file and a mix of addresses with the answer each
// must get; the daemon and the client connection are the tests' harness.
//
// The client encodes requests and decodes answers itself, so that the
// daemon's own codec is checked, not trusted.
#ifndef NETROSTER_BENCH_LOAD_HARNESS_H_
#define NETROSTER_BENCH_LOAD_HARNESS_H_

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/daemon_harness.h"

namespace netroster::load {

using harness::Clock;
using harness::Conn;
using harness::DaemonProcess;
using harness::ReadFile;
using namespace std::chrono_literals;

// The answer classes, as numbers on the wire.
constexpr int32_t kNotFound = 0;
// The class of a hit in each list, in the order the lists are tested.
constexpr int32_t kListClass[6] = {10, 11, 20, 0, 30, 31};
// The ini keys of the lists, in the same order.
constexpr const char* kListKeys[6] = {"whitelist_ipset", "remote_proxy_ipset", "blacklist_ipset",
                                      "ignorelist_ipset", "graylist_ipset",     "splash_ipset"};

inline std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// One kernel set of a list.
struct SetRef {
  std::string name;
  bool v6;
};

// The six lists of an ini file, by the simple forms that the sample uses: a
// plain name or "ip://NAME" / "ipv4://NAME" is an IPv4 set, "ipv6://NAME" an
// IPv6 set; other schemes are never tested.
struct Lists {
  std::vector<SetRef> list[6];

  // Sets of one family in list i.
  size_t Count(int i, bool v6) const {
    size_t n = 0;
    for (const SetRef& s : list[i]) n += s.v6 == v6;
    return n;
  }
};

inline Lists ParseLists(const std::string& ini) {
  Lists out;
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(std::string_view(line).substr(0, eq));
    for (int i = 0; i < 6; i++) {
      if (key != kListKeys[i]) continue;
      std::istringstream names(line.substr(eq + 1));
      std::string name;
      while (std::getline(names, name, ',')) {
        name = Trim(name);
        if (name.empty()) continue;
        const size_t scheme = name.find("://");
        if (scheme == std::string::npos) {
          out.list[i].push_back({name, false});
        } else if (name.compare(0, scheme, "ipv6") == 0) {
          out.list[i].push_back({name.substr(scheme + 3), true});
        } else if (name.compare(0, scheme, "ip") == 0 || name.compare(0, scheme, "ipv4") == 0) {
          out.list[i].push_back({name.substr(scheme + 3), false});
        }  // other schemes are never tested
      }
    }
  }
  return out;
}

// The ini file with the given keys replaced (or added at the top).
inline std::string ReplaceKeys(const std::string& ini, const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string head;
  for (const auto& [k, v] : kv) head += k + " = " + v + "\n";
  std::string out;
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    bool replaced = false;
    if (eq != std::string::npos) {
      const std::string key = Trim(std::string_view(line).substr(0, eq));
      for (const auto& p : kv) replaced |= key == p.first;
    }
    if (!replaced) out += line + "\n";
  }
  return head + out;
}

// The i-th member address of list `list` (0..5), or of no list (list 6).
inline std::string MemberAddress(int list, bool v6, uint32_t i) {
  char buf[64];
  if (v6) {
    std::snprintf(buf, sizeof buf, "2001:db8:%x::%x:%x", list + 1, i >> 16, i & 0xffff);
  } else {
    std::snprintf(buf, sizeof buf, "10.%d.%u.%u", list + 1, (i >> 8) & 0xff, i & 0xff);
  }
  return buf;
}

// Makes every set of the lists (hash:ip) with `members` members each: list
// i's sets hold MemberAddress(i, ...). Returns the `ipset restore` script.
inline std::string SetsScript(const Lists& lists, uint32_t members) {
  std::string script;
  for (int i = 0; i < 6; i++) {
    for (const SetRef& s : lists.list[i]) {
      script += "create " + s.name + " hash:ip family " + (s.v6 ? "inet6" : "inet") + " -exist\n";
      for (uint32_t m = 0; m < members; m++) script += "add " + s.name + " " + MemberAddress(i, s.v6, m) + " -exist\n";
    }
  }
  return script;
}

// Runs `ipset restore` on the script; false on failure.
inline bool IpsetRestore(const std::string& script) {
  FILE* p = ::popen("ipset restore", "w");
  if (p == nullptr) return false;
  std::fwrite(script.data(), 1, script.size(), p);
  return ::pclose(p) == 0;
}

// One address of the mix with what the daemon must answer and the TESTs
// that answering it takes.
struct Probe {
  std::string ip;
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the mapped form
  bool v6 = false;
  int list = 6;        // the first list holding it; 6 = none
  int32_t want = 0;    // the answer's class
  int tests = 0;       // TESTs the classification sends
  std::string frame;   // the request frame
};

// The request frame for an address: 2-byte length, then field 1 (bytes).
inline std::string RequestFrame(const std::string& ip) {
  std::string payload;
  payload.push_back(0x0a);
  for (uint32_t n = static_cast<uint32_t>(ip.size());; n >>= 7) {
    if (n < 0x80) {
      payload.push_back(static_cast<char>(n));
      break;
    }
    payload.push_back(static_cast<char>((n & 0x7f) | 0x80));
  }
  payload += ip;
  std::string frame;
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size() & 0xff));
  return frame + payload;
}

// Decodes a Response payload: field 1 bytes, field 2 varint. False when it
// is not one.
inline bool DecodeResponse(std::string_view p, std::string* ip, int32_t* result) {
  bool have_ip = false;
  *result = 0;
  auto varint = [&p](uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p.empty()) return false;
      const uint8_t b = static_cast<uint8_t>(p.front());
      p.remove_prefix(1);
      *v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (!p.empty()) {
    uint64_t key = 0;
    if (!varint(&key)) return false;
    if (key == 0x0a) {
      uint64_t n = 0;
      if (!varint(&n) || n > p.size()) return false;
      *ip = std::string(p.substr(0, n));
      p.remove_prefix(n);
      have_ip = true;
    } else if (key == 0x10) {
      uint64_t v = 0;
      if (!varint(&v)) return false;
      *result = static_cast<int32_t>(v);
    } else {
      return false;
    }
  }
  return have_ip;
}

// `per_class` addresses for each list and for none, in both families,
// interleaved so that any run of the mix covers every class.
inline std::vector<Probe> MakeMix(const Lists& lists, uint32_t per_class, uint32_t members) {
  std::vector<Probe> mix;
  for (uint32_t k = 0; k < per_class; k++) {
    for (int v6 = 0; v6 < 2; v6++) {
      for (int list = 0; list <= 6; list++) {
        // Lists without a set of this family cannot hold the address.
        if (list < 6 && lists.Count(list, v6) == 0) continue;
        Probe p;
        p.v6 = v6;
        p.list = list;
        // Spread over the members; none-addresses lie outside every set.
        p.ip = MemberAddress(list, v6, (k * 7919u) % members);
        p.want = list < 6 ? kListClass[list] : kNotFound;
        for (int l = 0; l <= std::min(list, 5); l++) p.tests += static_cast<int>(lists.Count(l, v6));
        if (v6) {
          ::inet_pton(AF_INET6, p.ip.c_str(), p.bytes.data());
        } else {
          p.bytes[10] = p.bytes[11] = 0xff;
          ::inet_pton(AF_INET, p.ip.c_str(), p.bytes.data() + 12);
        }
        p.frame = RequestFrame(p.ip);
        mix.push_back(std::move(p));
      }
    }
  }
  return mix;
}

// Percentile p (0..100) of sorted samples.
template <typename T>
T Percentile(const std::vector<T>& sorted, double p) {
  if (sorted.empty()) return T{};
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()));
  if (i >= sorted.size()) i = sorted.size() - 1;
  return sorted[i];
}

}  // namespace netroster::load

#endif  // NETROSTER_BENCH_LOAD_HARNESS_H_

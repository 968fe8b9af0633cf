// What the configuration tests and the ini reader's tests share: an ini
// text loaded through ConfigLoad from a scratch file, with what it wrote to
// standard error, and the fields of the Config it gave, as text.
#ifndef NETROSTER_TESTS_SERVICE_CONFIG_LOAD_H_
#define NETROSTER_TESTS_SERVICE_CONFIG_LOAD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/quote.h"
#include "require.h"
#include "service/config.h"

namespace netroster {

inline constexpr char kDefaultSocketPath[] = "/var/run/vardelon/libnetroster-daemon.sock";

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // A file that no name reaches, in a directory removed at once.
    const std::string dir = MakeTempDir("netroster-stderr");
    std::string path = dir + "/stderr.XXXXXX";
    fd_ = dir.empty() ? -1 : ::mkstemp(path.data());
    if (fd_ >= 0) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      ::lseek(fd_, 0, SEEK_SET);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(fd_);
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Log lines without their time field, which the test cannot know.
inline std::string DropTime(const std::string& lines) {
  std::string out;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t level = line.find(" level=");
    out += (level == std::string::npos ? line : line.substr(level + 1)) + "\n";
  }
  return out;
}

struct FieldCase {
  const char* name;
  std::string ini;
  const char* field;
  std::string want;
};

// A scratch directory removed with its files at the end of the test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("netroster-config");
    ASSERT_NE(dir_, "") << "mkdtemp: " << std::strerror(errno);
    key_path_ = dir_ + "/key";
    WriteFile(key_path_, "test-key\n");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  struct Loaded {
    std::shared_ptr<const Config> cfg;
    Error err;
    std::string log;  // what was written to standard error, without times
  };

  // Loads the ini text as a file; unless it names one itself, a readable key
  // file is named first so that no warning gets in the way.
  Loaded Load(const std::string& ini, bool with_key_file = true) {
    const std::string path = dir_ + "/netroster.ini";
    WriteFile(path, (with_key_file ? "shared_key_file = " + key_path_ + "\n" : std::string()) + ini);
    return LoadPath(path);
  }
  static Loaded LoadPath(const std::string& path) {
    StderrCapture capture;
    Loaded l;
    std::tie(l.cfg, l.err) = ConfigLoad(path);
    l.log = DropTime(capture.Stop());
    return l;
  }

  // Loads each case's text and compares the one field it names.
  void CheckFields(const std::vector<FieldCase>& cases);

  std::string dir_;
  std::string key_path_;
};

inline std::string ListText(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ' ';
    out += Quote(s);
  }
  return out;
}

// The named field of the Config as text; lists as their quoted names.
inline std::string Field(const Config& c, const std::string& field) {
  if (field == "LogFilename") return c.LogFilename;
  if (field == "Sentry") return c.Sentry;
  if (field == "Socket") return c.Socket;
  if (field == "SharedKey") return c.SharedKey;
  if (field == "RequestTimeout") return std::to_string(c.RequestTimeout);
  if (field == "ResponseTimeout") return std::to_string(c.ResponseTimeout);
  if (field == "WhiteListIPSet") return ListText(c.WhiteListIPSet);
  if (field == "RemoteProxyListIPSet") return ListText(c.RemoteProxyListIPSet);
  if (field == "BlackListIPSet") return ListText(c.BlackListIPSet);
  if (field == "IgnoreListIPSet") return ListText(c.IgnoreListIPSet);
  if (field == "GrayListIPSet") return ListText(c.GrayListIPSet);
  if (field == "SplashIPSet") return ListText(c.SplashIPSet);
  if (field == "UserName") return c.UserName;
  ADD_FAILURE() << "no field " << field;
  return "";
}

inline void ConfigTest::CheckFields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l = Load(c.ini);
    ASSERT_FALSE(l.err) << l.err.text();
    EXPECT_EQ(Field(*l.cfg, c.field), c.want);
  }
}

}  // namespace netroster

#endif  // NETROSTER_TESTS_SERVICE_CONFIG_LOAD_H_

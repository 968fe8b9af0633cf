// ConfigLoad on any ini file: it fails exactly when the ini reader does, with
// "fail to read config: " and the reader's text; otherwise every key with a
// default has a value.
//
// A line naming a key file of the harness's own comes first, so that the key
// file is read without a warning unless the input names another; an input
// whose key file is not a small regular file (a device, a fifo, /proc) is not
// loaded, since reading it could block or never end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "service/config.h"
#include "service/ini.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
  std::fprintf(stderr, "config mismatch: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

struct Files {
  std::string dir, ini, key;
  Files() {
    char tmpl[] = "/tmp/netroster-fuzz-config-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    ini = dir + "/netroster.ini";
    key = dir + "/key";
    std::ofstream(key) << "fuzz key\n";
  }
  ~Files() {
    unlink(ini.c_str());
    unlink(key.c_str());
    rmdir(dir.c_str());
  }
};

void Write(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  Check(out.good(), "writing the ini file");
}

// The key file that ConfigLoad will read, by its order of reads.
std::string KeyFilePath(netroster::IniFile* ini) {
  ini->Text("log", "");
  ini->Text("sentry", netroster::kDefaultSentryEndpoint);
  ini->Text("socket", "/var/run/vardelon/libnetroster-daemon.sock");
  return ini->Text("shared_key_file", "/opt/vrd4_kovr_vardel/key");
}

bool SafeToRead(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 65536;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files owned;  // removed at exit
  Files* files = &owned;
  const std::string text = "shared_key_file = " + files->key + "\n" +
                           std::string(reinterpret_cast<const char*>(data), size);

  auto [ini, ini_err] = netroster::IniFile::Parse(text);
  if (ini && !SafeToRead(KeyFilePath(ini.get()))) return 0;

  Write(files->ini, text);
  auto [cfg, err] = netroster::ConfigLoad(files->ini);
  if (ini_err) {
    Check(!cfg && err.text() == "fail to read config: " + ini_err.text(), "error differs from the reader's");
    return 0;
  }
  Check(cfg && !err, "the reader accepts, ConfigLoad fails");
  Check(!cfg->Sentry.empty() && !cfg->Socket.empty() && !cfg->UserName.empty() && !cfg->SharedKey.empty(),
        "a text key without its default");
  for (const auto* list : {&cfg->WhiteListIPSet, &cfg->RemoteProxyListIPSet, &cfg->BlackListIPSet,
                           &cfg->IgnoreListIPSet, &cfg->GrayListIPSet, &cfg->SplashIPSet}) {
    Check(!list->empty(), "a list without its default");
  }
  return 0;
}

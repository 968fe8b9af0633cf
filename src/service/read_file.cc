#include "service/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace netroster {

std::pair<std::string, Error> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Error::PathErrno("open", path, errno)};
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return {"", Error::PathErrno("read", path, saved)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), Error()};
}

}  // namespace netroster

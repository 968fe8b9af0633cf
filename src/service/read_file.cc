#include "service/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

LimitedFile::LimitedFile(LimitedFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), limit_(other.limit_), read_(other.read_) {
  other.fd_ = -1;
}

LimitedFile& LimitedFile::operator=(LimitedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    limit_ = other.limit_;
    read_ = other.read_;
    other.fd_ = -1;
  }
  return *this;
}

LimitedFile::~LimitedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<LimitedFile, Error> LimitedFile::Open(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO that no one writes returns at once instead
  // of waiting for a writer. Reads of regular files and directories ignore
  // it, so it stays set. O_NOCTTY: a terminal named here never becomes the
  // daemon's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {LimitedFile(), Error::PathErrno("open", path, errno)};
  LimitedFile f(fd, path, limit);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {LimitedFile(), Error::PathErrno("stat", path, errno)};
  if (S_ISDIR(st.st_mode)) return {std::move(f), Error()};
  if (!S_ISREG(st.st_mode)) return {LimitedFile(), Error::New("open " + path + ": not a regular file")};
  if (static_cast<uintmax_t>(st.st_size) > limit) return {LimitedFile(), TooLarge(path, limit)};
  return {std::move(f), Error()};
}

Error LimitedFile::Read(size_t n, std::string* out) {
  char buf[65536];
  while (n > 0) {
    // At most one byte past the limit is read: enough to know the file is
    // over it, and no more memory than that whatever the file holds.
    const size_t want = std::min({n, sizeof buf, limit_ + 1 - read_});
    const ssize_t got = ::read(fd_, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::PathErrno("read", path_, errno);
    }
    if (got == 0) break;
    read_ += static_cast<size_t>(got);
    if (read_ > limit_) return TooLarge(path_, limit_);
    out->append(buf, static_cast<size_t>(got));
    n -= static_cast<size_t>(got);
  }
  return Error();
}

Error LimitedFile::ReadRest(std::string* out) {
  // One byte past the limit: the read ends at the end of the file or fails.
  return Read(limit_ + 1 - read_, out);
}

Error LimitedFile::TooLarge(const std::string& path, size_t limit) {
  return Error::New("read " + path + ": larger than " + std::to_string(limit) + " bytes");
}

std::pair<std::string, Error> ReadLimitedFile(const std::string& path, size_t limit) {
  auto [f, err] = LimitedFile::Open(path, limit);
  if (err) return {"", err};
  std::string data;
  if (Error rerr = f.ReadRest(&data)) return {"", rerr};
  return {std::move(data), Error()};
}

}  // namespace netroster

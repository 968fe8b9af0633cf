// Reading a whole file, for the configuration and the process records.
#ifndef NETROSTER_SERVICE_READ_FILE_H_
#define NETROSTER_SERVICE_READ_FILE_H_

#include <cstddef>
#include <string>
#include <utility>

#include "common/error.h"

namespace netroster {

// The whole file; errors read "open PATH: TEXT" or "read PATH: TEXT" and
// keep the error number. For files of /proc, whose size says nothing: any
// other file may be endless or a FIFO that never gives a byte.
std::pair<std::string, Error> ReadWholeFile(const std::string& path);

// A file that an administrator names (the configuration, the key), read
// only when it is a regular file of at most `limit` bytes. Opening never
// blocks: a FIFO or a device is refused before a byte is read. A directory
// is let through, so that its reads fail with "is a directory" as any read
// of one does. Used by one thread.
class LimitedFile {
 public:
  LimitedFile() = default;
  LimitedFile(LimitedFile&& other) noexcept;
  LimitedFile& operator=(LimitedFile&& other) noexcept;
  ~LimitedFile();  // closes the file

  // Errors: "open PATH: TEXT" when it cannot be opened, "open PATH: not a
  // regular file" for anything but a regular file or a directory, and
  // TooLarge when its size is over the limit already.
  static std::pair<LimitedFile, Error> Open(const std::string& path, size_t limit);

  // Appends up to n bytes to *out, fewer only at the end of the file.
  // Errors: "read PATH: TEXT", or TooLarge once the bytes read in all pass
  // the limit (a file that grew since it was opened).
  Error Read(size_t n, std::string* out);
  // Appends the rest of the file to *out; errors as Read.
  Error ReadRest(std::string* out);

  // "read PATH: larger than LIMIT bytes".
  static Error TooLarge(const std::string& path, size_t limit);

 private:
  LimitedFile(int fd, std::string path, size_t limit) : fd_(fd), path_(std::move(path)), limit_(limit) {}

  int fd_ = -1;  // -1 once moved from
  std::string path_;
  size_t limit_ = 0;
  size_t read_ = 0;  // bytes read so far
};

// The whole of a file through LimitedFile; errors as its Open and Read.
std::pair<std::string, Error> ReadLimitedFile(const std::string& path, size_t limit);

}  // namespace netroster

#endif  // NETROSTER_SERVICE_READ_FILE_H_

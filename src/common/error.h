// Error values: every operation that can fail returns one beside its result.
#ifndef NETROSTER_COMMON_ERROR_H_
#define NETROSTER_COMMON_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace netroster {

// An error value. The default-constructed value means "no error".
// A value is cheap to copy: copies share one immutable record, so an error
// made once (a sentinel) can be recognised by identity with Is(), also after
// callers have prefixed it: a prefixed error keeps its cause's record.
class Error {
 public:
  // Where a code comes from, so that callers can test it.
  enum class Domain : uint8_t {
    kNone,    // a plain text
    kErrno,   // a system error number
    kIPSet,   // an ipset error code of the kernel (4096 and above)
  };

  Error() = default;

  // A plain error with the given text.
  static Error New(std::string text);
  // The system error number with its conventional lower-case text
  // ("no such file or directory").
  static Error Errno(int errnum);
  // A failed operation on a path: "OP PATH: TEXT", keeping the error number.
  static Error PathErrno(std::string_view op, std::string_view path, int errnum);
  // An error of a domain with a code and a text of the caller's choice.
  static Error Coded(Domain domain, int64_t code, std::string text);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The error's text; "<nil>" for no error, as the log shows it.
  const std::string& text() const;
  // The system error number, or 0 when this is not a system error.
  int errnum() const;
  Domain domain() const;
  // The code of a coded error (the error number for kErrno), 0 otherwise.
  int64_t code() const;

  // True when this is other (the same sentinel) or was made from it by any
  // number of prefixes; true also when both are none. Equal texts do not
  // make two errors the same.
  bool Is(const Error& other) const;
  // True when this is the system error number errnum.
  bool IsErrno(int errnum) const { return this->errnum() == errnum && errnum != 0; }

  // The same error with "prefix: " before its text; the code is kept, and
  // the result still Is this error.
  Error Prefix(std::string_view prefix) const;

 private:
  struct Rep {
    std::string text;
    Domain domain;
    int64_t code;
    std::shared_ptr<const Rep> cause;  // the error this one prefixes, or null
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// The conventional lower-case text of a system error number
// (ENOENT: "no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace netroster

#endif  // NETROSTER_COMMON_ERROR_H_

/*
 * Builds error values as immutable records shared through shared_ptr, so copying an Error copies
 * one pointer. Each factory fills a record with a text, a domain and a code. Prefix makes a new
 * record that points back to the one it prefixes, and Is follows those links comparing addresses,
 * never texts. ErrnoText gives the system error number's text, lowered in case, to Errno and
 * PathErrno.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

namespace netroster {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Domain::kNone, 0, nullptr}));
}

Error Error::Errno(int errnum) {
  return Error(std::make_shared<const Rep>(Rep{ErrnoText(errnum), Domain::kErrno, errnum, nullptr}));
}

Error Error::PathErrno(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Domain::kErrno, errnum, nullptr}));
}

Error Error::Coded(Domain domain, int64_t code, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), domain, code, nullptr}));
}

// A function-local static, so the returned reference stays valid for a value that holds no error.
const std::string& Error::text() const {
  static const std::string kNil = "<nil>";
  return rep_ ? rep_->text : kNil;
}

int Error::errnum() const {
  return rep_ && rep_->domain == Domain::kErrno ? static_cast<int>(rep_->code) : 0;
}

Error::Domain Error::domain() const { return rep_ ? rep_->domain : Domain::kNone; }

int64_t Error::code() const { return rep_ ? rep_->code : 0; }

// Walks from this record through each cause link. For example, s.Prefix("a").Prefix("b") reaches
// s's record in two steps. A null other matches only a null this.
bool Error::Is(const Error& other) const {
  if (!other.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == other.rep_.get()) return true;
  }
  return false;
}

Error Error::Prefix(std::string_view prefix) const {
  if (!rep_) return *this;
  std::string text(prefix);
  text.append(": ").append(rep_->text);
  // The domain and code are copied, so errnum() and IsErrno still answer for a prefixed error.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), rep_->domain, rep_->code, rep_}));
}

std::string ErrnoText(int errnum) {
  // strerrordesc_np is thread-safe and gives "No such file or directory";
  // the system's conventional form starts in lower case.
  const char* desc = strerrordesc_np(errnum);
  // When the library has no description, 9999 gives "errno 9999".
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text(desc);
  // Lower the first letter unless the word is an acronym ("RPC ...").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace netroster

// Text quoting for messages and log values.
#ifndef NETROSTER_COMMON_QUOTE_H_
#define NETROSTER_COMMON_QUOTE_H_

#include <string>
#include <string_view>

namespace netroster {

// The "%q" form: the text in double quotes; the quote and the backslash are
// escaped, control and other non-printable characters get \a \b \f \n \r \t
// \v, \xNN, \uNNNN or \UNNNNNNNN, and every byte that is not part of valid
// UTF-8 is written as \xNN. Printable characters stay as they are.
std::string Quote(std::string_view s);

// The "%#q" form: the text between back quotes when it is valid UTF-8
// without a back quote, a byte-order mark or a control character other than
// tab (DEL counts as one); otherwise Quote(s).
std::string QuoteBackquoteIfPossible(std::string_view s);

// Decodes one UTF-8 character at s[i]. Returns the code point and sets *len
// to its byte length; an invalid or truncated sequence gives -1 with *len 1.
int DecodeUtf8(std::string_view s, size_t i, size_t* len);

// True when s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

// True when the code point prints as itself in quoted text.
bool IsPrintableRune(int r);

}  // namespace netroster

#endif  // NETROSTER_COMMON_QUOTE_H_

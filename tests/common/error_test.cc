/*
 * Tests the Error type. An empty Error means success, system errors keep their number behind
 * lowercase texts, Prefix changes only the text, and Is matches by record identity through any
 * number of prefixes.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace netroster {
namespace {

TEST(ErrorTest, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "<nil>");
  EXPECT_EQ(e.errnum(), 0);
}

TEST(ErrorTest, SystemErrorTexts) {
  struct Case {
    int errnum;
    const char* want;
  };
  // Each expected text begins in lowercase, and each error keeps the errno domain and its number
  // for IsErrno.
  const Case kCases[] = {
      {ENOENT, "no such file or directory"},
      {EINVAL, "invalid argument"},
      {EBADF, "bad file descriptor"},
      {ENOBUFS, "no buffer space available"},
      {EAGAIN, "resource temporarily unavailable"},
      {EACCES, "permission denied"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Error e = Error::Errno(c.errnum);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_TRUE(e.IsErrno(c.errnum));
    EXPECT_EQ(e.domain(), Error::Domain::kErrno);
  }
}

TEST(ErrorTest, PathErrorKeepsNumber) {
  Error e = Error::PathErrno("open", "/etc/x.ini", ENOENT);
  // PathErrno reads "OP PATH: TEXT". Prefix puts "PREFIX: " in front, and IsErrno still finds
  // ENOENT.
  EXPECT_EQ(e.text(), "open /etc/x.ini: no such file or directory");
  EXPECT_TRUE(e.IsErrno(ENOENT));
  Error p = e.Prefix("fail to read config");
  EXPECT_EQ(p.text(), "fail to read config: open /etc/x.ini: no such file or directory");
  EXPECT_TRUE(p.IsErrno(ENOENT));
  // Prefixing the empty Error leaves it empty, so an absent error never gains text.
  EXPECT_FALSE(Error().Prefix("x"));
}

TEST(ErrorTest, SentinelsCompareByIdentity) {
  // A copy shares kA's record and matches it. A new Error with the same text does not match, and
  // two empty errors match each other.
  static const Error kA = Error::New("canceled");
  const Error same_text = Error::New("canceled");
  Error copy = kA;
  EXPECT_TRUE(copy.Is(kA));
  EXPECT_FALSE(same_text.Is(kA));
  EXPECT_TRUE(Error().Is(Error()));
}

// A prefixed error is still its cause, however often it was prefixed; only
// the same record makes the same error, never the same text.
TEST(ErrorTest, IsSeesThroughPrefixes) {
  static const Error kClosed = Error::New("use of closed network connection");
  static const Error kOther = Error::New("canceled");
  const Error once = kClosed.Prefix("read unix /s");
  const Error twice = once.Prefix("serve");
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  // In the cause's cause case, twice.Prefix("x") wraps twice, which wraps once, so it Is once. The
  // reverse, a cause against its wrapper, is false.
  const Case kCases[] = {
      {"the sentinel", kClosed, kClosed, true},
      {"prefixed once", once, kClosed, true},
      {"prefixed twice", twice, kClosed, true},
      {"the cause's cause", twice.Prefix("x"), once, true},
      {"a cause is not its wrapper", kClosed, once, false},
      {"equal text", Error::New("use of closed network connection"), kClosed, false},
      {"equal prefixed text", Error::New("use of closed network connection").Prefix("read unix /s"), once, false},
      {"another sentinel prefixed", kOther.Prefix("read unix /s"), kClosed, false},
      {"none is no sentinel", Error(), kClosed, false},
      {"a sentinel is not none", once, Error(), false},
      {"none is none", Error().Prefix("x"), Error(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Is(c.target), c.want);
  }
}

// Prefixes change only the text: the cause's domain and code stay.
TEST(ErrorTest, PrefixesKeepTheCode) {
  struct Case {
    const char* name;
    Error cause;
    Error::Domain domain;
    int64_t code;
    int errnum;
  };
  // Outside the errno domain errnum reads 0, as the ipset and plain-text cases show, while domain
  // and code pass through.
  const Case kCases[] = {
      {"ipset code", Error::Coded(Error::Domain::kIPSet, 4103, "exist"), Error::Domain::kIPSet, 4103, 0},
      {"system error", Error::Errno(EBADF), Error::Domain::kErrno, EBADF, EBADF},
      {"plain text", Error::New("timeout"), Error::Domain::kNone, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Error e = c.cause.Prefix("a").Prefix("b");
    // Each Prefix goes before the previous text, so "a" and then "b" reads "b: a: CAUSE".
    EXPECT_EQ(e.text(), "b: a: " + c.cause.text());
    EXPECT_EQ(e.domain(), c.domain);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.errnum(), c.errnum);
  }
}

}  // namespace
}  // namespace netroster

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
  EXPECT_EQ(e.text(), "open /etc/x.ini: no such file or directory");
  EXPECT_TRUE(e.IsErrno(ENOENT));
  Error p = e.Prefix("fail to read config");
  EXPECT_EQ(p.text(), "fail to read config: open /etc/x.ini: no such file or directory");
  EXPECT_TRUE(p.IsErrno(ENOENT));
  EXPECT_FALSE(Error().Prefix("x"));
}

TEST(ErrorTest, SentinelsCompareByIdentity) {
  static const Error kA = Error::New("canceled");
  const Error same_text = Error::New("canceled");
  Error copy = kA;
  EXPECT_TRUE(copy.Is(kA));
  EXPECT_FALSE(same_text.Is(kA));
  EXPECT_TRUE(Error().Is(Error()));
}

}  // namespace
}  // namespace netroster

// The enumeration, accessors, text form, hooks and start-up registration.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "capture.h"
#include "protocol/descriptor.h"
#include "protocol/message.h"
#include "protocol/registry.h"
#include "hex.h"

namespace netroster::api {
namespace {

// Tests that read the registry need RegisterMessageTypes run first.
class Registered : public testing::Test {
 protected:
  void SetUp() override { RegisterMessageTypes(); }
};

TEST(ResponseResult, StringNamesOrNumber) {
  struct Case { int32_t v; const char* want; };
  const Case kCases[] = {
      {0, "IP_NOT_FOUND"}, {10, "IP_WHITE"}, {11, "IP_REMOTE_PROXY"}, {20, "IP_BLACK"}, {30, "IP_GRAY"},
      {31, "IP_GRAY_SPLASH"}, {5, "5"}, {-1, "-1"}, {12, "12"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"},
  };
  // Named values print their names; every other value prints as a signed decimal, including both
  // int32 extremes.
  for (const Case& c : kCases) EXPECT_EQ(Response_Result(c.v).String(), c.want);
}

TEST(ResponseResult, TablesAreExactInverses) {
  ASSERT_EQ(Response_Result_name.size(), 6u);
  ASSERT_EQ(Response_Result_value.size(), 6u);
  for (const auto& [value, name] : Response_Result_name) {
    ASSERT_TRUE(Response_Result_value.contains(name)) << name;
    EXPECT_EQ(Response_Result_value.at(name), value);
  }
  // Numbers between the named values are absent from the table.
  EXPECT_FALSE(Response_Result_name.contains(12));
  EXPECT_FALSE(Response_Result_name.contains(21));
  EXPECT_EQ(Response_Result::IP_GRAY_SPLASH, 31);
  EXPECT_EQ(Response_Result::IP_REMOTE_PROXY, 11);
}

TEST(ResponseResult, EnumIsASeparateCopy) {
  Response_Result r = Response_Result::IP_BLACK;
  // Enum returns a separate heap copy: writes through either side leave the other unchanged.
  std::unique_ptr<Response_Result> copy = r.Enum();
  r = 5;
  EXPECT_EQ(*copy, 20);
  *copy = 30;
  EXPECT_EQ(r, 5);
}

TEST(ResponseResult, UnmarshalJSON) {
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;  // empty: success; "*": the JSON reader's own error
    int32_t want;
  };
  // A sentinel start value: each failing case must leave the result untouched at 20.
  constexpr int32_t kBefore = 20;
  // Cases show several rules. Blanks may come before a number but not before a string. A quoted
  // number is looked up as a name. null gives 0. Errors quote the input in back quotes, but switch
  // to an escaped, double-quoted form when the input holds a back quote, a control byte or invalid
  // UTF-8.
  const Case kCases[] = {
      {"name", "\"IP_GRAY_SPLASH\"", "", 31},
      {"name with blanks after", "\"IP_WHITE\"  \n", "", 10},
      {"escaped name", "\"IP_\\u0057HITE\"", "", 10},
      {"number in the table", "11", "", 11},
      {"number outside the table", "5", "", 5},
      {"negative number", "-1", "", -1},
      {"minimum", "-2147483648", "", INT32_MIN},
      {"maximum", "2147483647", "", INT32_MAX},
      {"null sets 0", "null", "", 0},
      {"blank before a number", " 10", "", 10},
      {"names are case-sensitive", "\"ip_white\"", "unrecognized enum Response_Result value \"ip_white\"", kBefore},
      {"quoted number is a name", "\"10\"", "unrecognized enum Response_Result value \"10\"", kBefore},
      {"unknown name escaped", "\"a\\\"b\\n\"", "unrecognized enum Response_Result value \"a\\\"b\\n\"", kBefore},
      {"fraction", "10.0", "cannot unmarshal `10.0` into enum Response_Result", kBefore},
      {"exponent", "1e1", "cannot unmarshal `1e1` into enum Response_Result", kBefore},
      {"above the range", "2147483648", "cannot unmarshal `2147483648` into enum Response_Result", kBefore},
      {"below the range", "-2147483649", "cannot unmarshal `-2147483649` into enum Response_Result", kBefore},
      {"huge", "99999999999999999999", "cannot unmarshal `99999999999999999999` into enum Response_Result", kBefore},
      {"true", "true", "cannot unmarshal `true` into enum Response_Result", kBefore},
      {"object", "{}", "cannot unmarshal `{}` into enum Response_Result", kBefore},
      {"array", "[10]", "cannot unmarshal `[10]` into enum Response_Result", kBefore},
      {"malformed", "1 2", "cannot unmarshal `1 2` into enum Response_Result", kBefore},
      {"blank before a string", " \"IP_WHITE\"", "cannot unmarshal ` \"IP_WHITE\"` into enum Response_Result", kBefore},
      {"back quote forces double quotes", "`", "cannot unmarshal \"`\" into enum Response_Result", kBefore},
      {"control byte forces double quotes", "\x01", "cannot unmarshal \"\\x01\" into enum Response_Result", kBefore},
      {"invalid UTF-8 forces double quotes", "\xff", "cannot unmarshal \"\\xff\" into enum Response_Result", kBefore},
      {"empty input", "", "cannot unmarshal `` into enum Response_Result", kBefore},
      {"NUL after a number", std::string("10\0", 3), "cannot unmarshal \"10\\x00\" into enum Response_Result", kBefore},
      {"byte-order mark before a number", "\xEF\xBB\xBF" "10", "cannot unmarshal \"\\ufeff10\" into enum Response_Result", kBefore},
      {"byte-order mark before null", "\xEF\xBB\xBFnull", "cannot unmarshal \"\\ufeffnull\" into enum Response_Result", kBefore},
      {"NUL after a string", std::string("\"IP_WHITE\"\0", 11), "*", kBefore},
      {"string not closed", "\"IP_WHITE", "*", kBefore},
      {"bytes after the string", "\"IP_WHITE\"x", "*", kBefore},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response_Result r = kBefore;
    const Error err = r.UnmarshalJSON(c.input);
    if (c.want_error == "*") {
      EXPECT_TRUE(err);
    } else {
      // On success err is false and text is not read, so an empty expectation means no error.
      EXPECT_EQ(err ? err.text() : "", c.want_error);
    }
    EXPECT_EQ(r, c.want);
  }
}

TEST(Accessors, NoMessageGivesEmptyValues) {
  // The static accessors accept a null message and return the empty value for each field.
  EXPECT_EQ(Request::GetIp(nullptr), "");
  EXPECT_EQ(Response::GetIp(nullptr), "");
  EXPECT_EQ(Response::GetResult(nullptr), Response_Result::IP_NOT_FOUND);
  Response r;
  r.Ip = "192.0.2.1";
  r.Result = 5;
  EXPECT_EQ(Response::GetIp(&r), "192.0.2.1");
  EXPECT_EQ(r.GetResult(), 5);
  Request q;
  EXPECT_EQ(Request::GetIp(&q), "");
}

TEST_F(Registered, TextForm) {
  struct Case {
    const char* name;
    std::string ip;
    int32_t result;
    std::string want;
  };
  // Named results print by name and others in decimal. Quotes, backslashes and control escapes
  // print as C escapes, and other unprintable bytes print as three-digit octal, such as 0x80 as
  // \200. Every field ends with a space.
  const Case kCases[] = {
      {"named result", "192.0.2.1", 20, "ip:\"192.0.2.1\" result:IP_BLACK "},
      {"empty state", "", 0, "ip:\"\" result:IP_NOT_FOUND "},
      {"unnamed result", "x", 5, "ip:\"x\" result:5 "},
      {"negative result", "x", -7, "ip:\"x\" result:-7 "},
      {"escapes", "a\n\r\t\"\\b", 10, "ip:\"a\\n\\r\\t\\\"\\\\b\" result:IP_WHITE "},
      {"octal bytes", Hex("01 00 7f 80 ff 20 7e"), 31, "ip:\"\\001\\000\\177\\200\\377 ~\" result:IP_GRAY_SPLASH "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.Ip = c.ip;
    r.Result = c.result;
    EXPECT_EQ(r.String(), c.want);
  }
  Request q;
  q.Ip = "2001:db8::1";
  EXPECT_EQ(q.String(), "ip:\"2001:db8::1\" ");
}

TEST_F(Registered, ResetGivesTheEmptyState) {
  Response r;
  r.Ip = "192.0.2.1";
  r.Result = 30;
  r.Reset();
  // The emptied message still writes both fields: an empty ip and a result of 0.
  EXPECT_EQ(ToHex(r.Marshal().first), "0a 00 10 00");
  EXPECT_EQ(r.String(), "ip:\"\" result:IP_NOT_FOUND ");
  Request q;
  q.Ip = "x";
  q.Reset();
  EXPECT_EQ(q.Ip, "");
}

TEST(Hooks, MarshalWithAndWithoutTheDeterministicFlag) {
  Response r;
  std::string room;
  // Reserving XXX_Size bytes lets the marshal fill the given buffer without growing it.
  room.reserve(r.XXX_Size());
  auto [plain, err] = r.XXX_Marshal(std::move(room), false);
  EXPECT_FALSE(err);
  EXPECT_EQ(ToHex(plain), "0a 00 10 00");

  r.Ip = "192.0.2.1";
  r.Result = 10;
  auto [det, det_err] = r.XXX_Marshal(Hex("ab cd"), true);
  EXPECT_FALSE(det_err);
  // The given bytes stay in front and the encoding is appended after them.
  EXPECT_EQ(ToHex(det), "ab cd 0a 09 31 39 32 2e 30 2e 32 2e 31 10 0a");
  // Without the flag a non-empty buffer is appended to just the same.
  auto [appended, app_err] = r.XXX_Marshal(Hex("ab cd"), false);
  EXPECT_FALSE(app_err);
  EXPECT_EQ(appended, det);

  Request q;
  q.Ip = "1";
  EXPECT_EQ(ToHex(q.XXX_Marshal("", false).first), "0a 01 31");
  EXPECT_EQ(ToHex(q.XXX_Marshal(Hex("ff"), true).first), "ff 0a 01 31");
  // One tag byte, one length byte and one byte of ip.
  EXPECT_EQ(q.XXX_Size(), 3);
}

TEST(Hooks, MergeCopiesOnlyNonEmptyFields) {
  struct Case {
    const char* name;
    std::string src_ip;
    int32_t src_result;
    std::string want_ip;
    int32_t want_result;
  };
  // An empty ip or a zero result in the source is not copied, while any non-zero result, even -1,
  // is.
  const Case kCases[] = {
      {"empty source changes nothing", "", 0, "198.51.100.7", 20},
      {"ip only", "192.0.2.1", 0, "192.0.2.1", 20},
      {"result only", "", 30, "198.51.100.7", 30},
      {"both", "192.0.2.1", -1, "192.0.2.1", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response dst;
    dst.Ip = "198.51.100.7";
    dst.Result = 20;
    Response src;
    src.Ip = c.src_ip;
    src.Result = c.src_result;
    dst.XXX_Merge(src);
    EXPECT_EQ(dst.Ip, c.want_ip);
    EXPECT_EQ(dst.Result, c.want_result);
  }
  Request q;
  q.Ip = "a";
  q.XXX_Merge(Request{});
  EXPECT_EQ(q.Ip, "a");
}

TEST(Hooks, UnmarshalAndDiscardUnknown) {
  Response r;
  // A message lacking the required result is rejected with this exact text.
  EXPECT_EQ(r.XXX_Unmarshal(Hex("0a 00")).text(), "proto: required field \"result\" not set");
  ASSERT_FALSE(r.XXX_Unmarshal(Hex("0a 01 31 10 05 18 01")));
  r.XXX_DiscardUnknown();
  // After discarding, the marshal holds only the two schema fields and drops the trailing field
  // the schema lacks.
  EXPECT_EQ(ToHex(r.Marshal().first), "0a 01 31 10 05");
  Request q;
  ASSERT_FALSE(q.XXX_Unmarshal(Hex("0a 01 31")));
  q.XXX_DiscardUnknown();
  EXPECT_EQ(q.Ip, "1");
}

TEST(Descriptors, EveryOperationGivesTheSharedBytesAndItsIndex) {
  const auto [req_bytes, req_index] = Request().Descriptor();
  const auto [resp_bytes, resp_index] = Response().Descriptor();
  const auto [enum_bytes, enum_index] = Response_Result(5).EnumDescriptor();
  EXPECT_EQ(req_index, std::vector<int>{0});
  EXPECT_EQ(resp_index, std::vector<int>({1}));
  EXPECT_EQ(enum_index, std::vector<int>({1, 0}));
  // All three share one copy of the compressed descriptor: same address, same length.
  for (std::string_view b : {req_bytes, resp_bytes, enum_bytes}) {
    EXPECT_EQ(b.data(), fileDescriptor_33c57e4bae7b9afd.data());
    EXPECT_EQ(b.size(), fileDescriptor_33c57e4bae7b9afd.size());
  }
}

TEST_F(Registered, NamesLeadToTheTypesTablesAndDescriptor) {
  EXPECT_EQ(EnumNames("api.Response_Result"), &Response_Result_name);
  EXPECT_EQ(EnumValues("api.Response_Result"), &Response_Result_value);
  // Enum tables are keyed by the underscore form of the name; the dotted descriptor name finds
  // nothing.
  EXPECT_EQ(EnumNames(".api.Response.Result"), nullptr);
  EXPECT_EQ(EnumValues("api.Response.Result"), nullptr);
  EXPECT_EQ(FileDescriptorByName("message.proto").data(), fileDescriptor_33c57e4bae7b9afd.data());

  const MessageType* req = MessageTypeByName("api.Request");
  const MessageType* resp = MessageTypeByName("api.Response");
  ASSERT_NE(req, nullptr);
  ASSERT_NE(resp, nullptr);
  // Each registered type's New builds its own concrete class.
  EXPECT_NE(dynamic_cast<Request*>(req->New().get()), nullptr);
  std::unique_ptr<Message> m = resp->New();
  ASSERT_NE(dynamic_cast<Response*>(m.get()), nullptr);
  // A freshly made message is in the empty state.
  EXPECT_EQ(m->String(), "ip:\"\" result:IP_NOT_FOUND ");
}

TEST_F(Registered, RegisteringAgainDoesNothing) {
  // A second registration leaves the tables in place, since the first setup already ran it.
  RegisterMessageTypes();
  EXPECT_EQ(EnumNames("api.Response_Result"), &Response_Result_name);
}

TEST_F(Registered, DuplicateTypeKeepsTheFirstWithAWarning) {
  const MessageType* first = MessageTypeByName("api.Request");
  // Static, so the registered pointer stays valid for the rest of the process.
  static const MessageType kOther{[]() -> std::unique_ptr<Message> { return std::make_unique<Response>(); }};
  CaptureStderr();
  RegisterType(&kOther, "api.Request");
  const std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("level=warning"), std::string::npos) << out;
  EXPECT_NE(out.find("proto: duplicate proto type registered: api.Request"), std::string::npos) << out;
  // The first registration is kept; the duplicate only logs a warning.
  EXPECT_EQ(MessageTypeByName("api.Request"), first);
}

TEST_F(Registered, DuplicateEnumEndsTheProcessWithStatus2) {
  // RunToExit reports the exit status and error output of this run, which must end the process
  // rather than return.
  const Ended ended =
      RunToExit([] { RegisterEnum("api.Response_Result", &Response_Result_name, &Response_Result_value); });
  EXPECT_EQ(ended.status, 2);
  EXPECT_NE(ended.err.find("proto: duplicate enum registered: api.Response_Result"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace netroster::api

// The codec against the protocol library: the registered descriptor, and
// bytes passed both ways through the library's dynamic messages.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>

#include "message.pb.h"
#include "protocol/descriptor.h"
#include "protocol/message.h"
#include "protocol/registry.h"
#include "hex.h"

namespace netroster::api {
namespace {

namespace pb = google::protobuf;

// The 260 bytes of the schema's FileDescriptorProto, element by element.
const std::string kLayout = Hex(
    "0a 0d 6d 65 73 73 61 67 65 2e 70 72 6f 74 6f"  // name "message.proto"
    "12 03 61 70 69"                                 // package "api"
    "22 1b 0a 07 52 65 71 75 65 73 74"               // message "Request"
    "  12 10 0a 02 69 70 18 01 20 02 28 09 42 04 c8 de 1f 00"  // required string ip = 1
    "22 b6 01 0a 08 52 65 73 70 6f 6e 73 65"         // message "Response"
    "  12 10 0a 02 69 70 18 01 20 02 28 09 42 04 c8 de 1f 00"
    "  12 2a 0a 06 72 65 73 75 6c 74 18 02 20 02 28 0e"  // required ... result = 2
    "    32 14 2e 61 70 69 2e 52 65 73 70 6f 6e 73 65 2e 52 65 73 75 6c 74"
    "    42 04 c8 de 1f 00"
    "  22 6c 0a 06 52 65 73 75 6c 74"                // enum "Result"
    "    12 10 0a 0c 49 50 5f 4e 4f 54 5f 46 4f 55 4e 44 10 00"
    "    12 0c 0a 08 49 50 5f 57 48 49 54 45 10 0a"
    "    12 13 0a 0f 49 50 5f 52 45 4d 4f 54 45 5f 50 52 4f 58 59 10 0b"
    "    12 0c 0a 08 49 50 5f 42 4c 41 43 4b 10 14"
    "    12 0b 0a 07 49 50 5f 47 52 41 59 10 1e"
    "    12 12 0a 0e 49 50 5f 47 52 41 59 5f 53 50 4c 41 53 48 10 1f"
    "42 18 c8 e2 1e 01 d0 e2 1e 01 e0 e2 1e 01 90 e3 1e 00 d0 e3 1e 00 d8 e3 1e 00");  // file options

// Decompresses a gzip stream into a fixed 4096-byte buffer, so output longer than that stops
// inflate short of Z_STREAM_END and yields the failure text. Failures come back as text rather
// than as an exception, so the comparison against kLayout reports them as a readable mismatch.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "inflateInit2 failed";
  std::string out(4096, '\0');
  // zlib takes a non-const input pointer, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // Any input left after the stream ends, such as trailing bytes after the gzip trailer, counts as
  // a failure below.
  const bool all_read = z.avail_in == 0;
  // Trims the buffer to the bytes actually produced. Without this, the result would carry zero
  // padding up to 4096 bytes.
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END || !all_read) return "inflate failed";
  return out;
}

// The layout built through the library's own descriptor types.
pb::FileDescriptorProto ExpectedFile() {
  pb::FileDescriptorProto f;
  f.set_name("message.proto");
  f.set_package("api");
  // Returns the field so the caller can chain further setters, as the enum field does with its
  // type name.
  auto add_field = [](pb::DescriptorProto* m, const char* name, int number, pb::FieldDescriptorProto::Type type) {
    pb::FieldDescriptorProto* field = m->add_field();
    field->set_name(name);
    field->set_number(number);
    field->set_label(pb::FieldDescriptorProto::LABEL_REQUIRED);
    field->set_type(type);
    // The field option is kept as an unknown varint, so it serializes after the known option
    // fields without any extension definition.
    field->mutable_options()->mutable_unknown_fields()->AddVarint(65001, 0);
    return field;
  };
  pb::DescriptorProto* req = f.add_message_type();
  req->set_name("Request");
  add_field(req, "ip", 1, pb::FieldDescriptorProto::TYPE_STRING);
  pb::DescriptorProto* resp = f.add_message_type();
  resp->set_name("Response");
  add_field(resp, "ip", 1, pb::FieldDescriptorProto::TYPE_STRING);
  add_field(resp, "result", 2, pb::FieldDescriptorProto::TYPE_ENUM)->set_type_name(".api.Response.Result");
  pb::EnumDescriptorProto* e = resp->add_enum_type();
  e->set_name("Result");
  // Values are added in the order the table iterates. The byte-exact check in
  // GzipHeaderAndContents holds only if that order matches kLayout's numbers 0, 10, 11, 20, 30,
  // 31.
  for (const auto& [value, name] : Response_Result_name) {
    pb::EnumValueDescriptorProto* v = e->add_value();
    v->set_name(name);
    v->set_number(value);
  }
  // Unknown fields serialize in the order they are added, so the three values of 1 must come
  // before the three values of 0 to match the tail of kLayout.
  pb::UnknownFieldSet* opts = f.mutable_options()->mutable_unknown_fields();
  for (int ext : {63017, 63018, 63020}) opts->AddVarint(ext, 1);
  for (int ext : {63026, 63034, 63035}) opts->AddVarint(ext, 0);
  return f;
}

TEST(SchemaDescriptor, GzipHeaderAndContents) {
  const std::string_view gz = fileDescriptor_33c57e4bae7b9afd;
  // No file name, modification time 0, extra flags 2, operating system 255.
  EXPECT_EQ(ToHex(gz.substr(0, 10)), "1f 8b 08 00 00 00 00 00 02 ff");
  // Guards the Hex literal: a dropped or doubled byte in kLayout shows up here before the content
  // comparisons.
  ASSERT_EQ(kLayout.size(), 260u);
  const std::string raw = Gunzip(gz);
  EXPECT_EQ(ToHex(raw), ToHex(kLayout));
  // The uncompressed copy exposed by the codec must equal the gzip payload byte for byte.
  EXPECT_EQ(ToHex(kSchemaFileDescriptor), ToHex(kLayout));

  pb::FileDescriptorProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(raw));
  const pb::FileDescriptorProto want = ExpectedFile();
  // A structural comparison; the repeated fields must also match in order.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, want)) << parsed.DebugString();
  // A file with no syntax field is proto2, which is what makes the required labels and closed-enum
  // behaviour legal.
  EXPECT_FALSE(parsed.has_syntax());
  // Serializing the hand-built descriptor back out proves that ExpectedFile's field order and
  // unknown fields match the layout exactly, not just in meaning.
  EXPECT_EQ(ToHex(want.SerializeAsString()), ToHex(kLayout));
}

TEST(SchemaDescriptor, BuiltIntoThePoolUnderItsNames) {
  RegisterMessageTypes();
  const pb::DescriptorPool& pool = MessagePool();
  const pb::FileDescriptor* file = pool.FindFileByName("message.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "api");
  const pb::Descriptor* req = pool.FindMessageTypeByName("api.Request");
  const pb::Descriptor* resp = pool.FindMessageTypeByName("api.Response");
  const pb::EnumDescriptor* result = pool.FindEnumTypeByName("api.Response.Result");
  ASSERT_NE(req, nullptr);
  ASSERT_NE(resp, nullptr);
  ASSERT_NE(result, nullptr);
  // Pointer equality shows the file lists Request at index 0 and Response at index 1.
  EXPECT_EQ(file->message_type(0), req);
  EXPECT_EQ(file->message_type(1), resp);
  EXPECT_EQ(resp->enum_type(0), result);
  // The type name ".api.Response.Result" must have resolved to the nested enum, not to a copy.
  EXPECT_EQ(resp->FindFieldByName("result")->enum_type(), result);
  // Exactly six values, so the pool holds nothing the codec's table lacks.
  ASSERT_EQ(result->value_count(), 6);
  for (const auto& [value, name] : Response_Result_name) {
    ASSERT_NE(result->FindValueByNumber(value), nullptr);
    EXPECT_EQ(result->FindValueByNumber(value)->name(), name);
  }
}

// Builds dynamic messages from the registered pool, so these checks use the descriptor alone, not
// generated classes.
class LibraryCrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    RegisterMessageTypes();
    request_ = MessagePool().FindMessageTypeByName("api.Request");
    response_ = MessagePool().FindMessageTypeByName("api.Response");
    ASSERT_NE(request_, nullptr);
    ASSERT_NE(response_, nullptr);
  }

  // Each call makes a fresh, empty message from the factory's prototype for the given type.
  std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* request_ = nullptr;
  const pb::Descriptor* response_ = nullptr;
};

TEST_F(LibraryCrossCheck, CodecBytesParseInTheLibrary) {
  for (const auto& [value, name] : Response_Result_name) {
    // An empty ip, a typical one, and one of 200 bytes, whose length prefix needs two varint bytes
    // rather than one.
    for (const std::string& ip : {std::string(), std::string("192.0.2.1"), std::string(200, 'q')}) {
      SCOPED_TRACE(name + " / " + std::to_string(ip.size()));
      Response ours;
      ours.Ip = ip;
      ours.Result = value;
      auto msg = New(response_);
      ASSERT_TRUE(msg->ParseFromString(ours.Marshal().first));
      // Both required fields are present even when ip is empty and the result is 0, so the codec
      // writes zero values instead of omitting them.
      EXPECT_TRUE(msg->IsInitialized());
      const pb::Reflection* r = msg->GetReflection();
      EXPECT_EQ(r->GetString(*msg, response_->FindFieldByName("ip")), ip);
      EXPECT_EQ(r->GetEnumValue(*msg, response_->FindFieldByName("result")), value);
      // The codec emits only the two schema fields.
      EXPECT_EQ(r->GetUnknownFields(*msg).field_count(), 0);
    }
  }
  Request ours;
  ours.Ip = "2001:db8::1";
  auto msg = New(request_);
  ASSERT_TRUE(msg->ParseFromString(ours.Marshal().first));
  EXPECT_EQ(msg->GetReflection()->GetString(*msg, request_->FindFieldByName("ip")), "2001:db8::1");
}

// The library writes fields the schema lacks. The codec must skip every wire type, including
// nested groups, and still return no error.
TEST_F(LibraryCrossCheck, LibraryBytesDecodeWithTheCodec) {
  for (const auto& [value, name] : Response_Result_name) {
    SCOPED_TRACE(name);
    auto msg = New(response_);
    const pb::Reflection* r = msg->GetReflection();
    r->SetString(msg.get(), response_->FindFieldByName("ip"), "198.51.100.7");
    r->SetEnumValue(msg.get(), response_->FindFieldByName("result"), value);
    // Fields the schema does not name, a nested group among them.
    pb::UnknownFieldSet* unknown = r->MutableUnknownFields(msg.get());
    unknown->AddVarint(3, 150);
    unknown->AddFixed64(4, 1);
    unknown->AddLengthDelimited(5, "xyz");
    pb::UnknownFieldSet* group = unknown->AddGroup(6);
    group->AddFixed32(1, 7);
    // A group inside a group checks that skipping follows group nesting to the matching end.
    group->AddGroup(2)->AddVarint(9, 1);
    std::string bytes;
    ASSERT_TRUE(msg->SerializeToString(&bytes));

    Response ours;
    ASSERT_FALSE(ours.Unmarshal(bytes)) << ToHex(bytes);
    EXPECT_EQ(ours.Ip, "198.51.100.7");
    EXPECT_EQ(ours.Result, value);
  }
  auto msg = New(request_);
  // A NUL and a 0xff byte: the codec keeps ip as raw bytes with no text check.
  msg->GetReflection()->SetString(msg.get(), request_->FindFieldByName("ip"), std::string("\0\xff", 2));
  Request ours;
  ASSERT_FALSE(ours.Unmarshal(msg->SerializeAsString()));
  EXPECT_EQ(ToHex(ours.Ip), "00 ff");
}

// The same values through the classes protoc generates from message.proto:
// the library writes want_response and want_request for them, and reads
// them back. A result outside the enumeration is, for proto2, no value of
// the field: the library keeps it as an unknown varint of field 2.
void CheckWithGeneratedMessages(const Response& in, const std::string& want_response,
                                const std::string& want_request) {
  const int32_t result = in.Result;
  // A negative int32 is sign-extended to 64 bits on the wire, so -1 becomes 0xffffffffffffffff and
  // takes ten varint bytes.
  const auto wire_result = static_cast<uint64_t>(static_cast<int64_t>(result));
  // Values outside the enumeration cannot be set through the generated setter, so they take the
  // unknown-field branch.
  const bool named = ::api::Response_Result_IsValid(result);
  ::api::Response lib;
  lib.set_ip(in.Ip);
  if (named) {
    lib.set_result(static_cast<::api::Response_Result>(result));
  } else {
    // Adds the result as an unknown varint on field 2, so the library's output matches the codec's
    // bytes.
    lib.mutable_unknown_fields()->AddVarint(2, wire_result);
  }
  // The partial form is needed because in the unnamed case the required result is unset, and a
  // full serialize would fail.
  ASSERT_EQ(ToHex(lib.SerializePartialAsString()), ToHex(want_response));

  ::api::Response parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(want_response));
  ASSERT_EQ(parsed.ip(), in.Ip);
  // An unnamed result parses into unknown fields, so has_result stays false.
  ASSERT_EQ(parsed.has_result(), named);
  if (named) {
    ASSERT_EQ(parsed.result(), result);
    ASSERT_EQ(parsed.unknown_fields().field_count(), 0);
  } else {
    ASSERT_EQ(parsed.unknown_fields().field_count(), 1);
    const pb::UnknownField& field = parsed.unknown_fields().field(0);
    ASSERT_EQ(field.number(), 2);
    ASSERT_EQ(field.type(), pb::UnknownField::TYPE_VARINT);
    ASSERT_EQ(field.varint(), wire_result);
  }

  ::api::Request req;
  req.set_ip(in.Ip);
  // Request has only ip, and it is always set here, so the full serialize succeeds.
  ASSERT_EQ(ToHex(req.SerializeAsString()), ToHex(want_request));
  ::api::Request req_parsed;
  ASSERT_TRUE(req_parsed.ParseFromString(want_request));
  ASSERT_EQ(req_parsed.ip(), in.Ip);
}

// One message through the codec both ways, and its bytes through the
// library's generated classes.
void CheckRoundTrip(const Response& in) {
  const auto [bytes, err] = in.Marshal();
  ASSERT_FALSE(err);
  // Size must predict the exact length Marshal produces.
  ASSERT_EQ(in.Size(), static_cast<int64_t>(bytes.size()));

  Response out;
  ASSERT_FALSE(out.Unmarshal(bytes)) << ToHex(bytes);
  ASSERT_EQ(out.Ip, in.Ip);
  ASSERT_EQ(out.Result, in.Result);

  Request req;
  req.Ip = in.Ip;
  Request req_out;
  // Marshal is called again below, which also checks that the Request encoding is repeatable.
  ASSERT_FALSE(req_out.Unmarshal(req.Marshal().first));
  ASSERT_EQ(req_out.Ip, in.Ip);

  CheckWithGeneratedMessages(in, bytes, req.Marshal().first);
}

TEST(LibraryGeneratedMessages, EdgeValuesRoundTrip) {
  struct Case {
    const char* name;
    std::string ip;
    int32_t result;
  };
  // INT32_MIN and -1 exercise ten-byte varints. ip lengths 127, 128 and 16384 sit at the edges of
  // one-, two- and three-byte length prefixes, since 16384 is 2^14. Results 5 and INT32_MAX lie
  // outside the enumeration.
  const Case kCases[] = {
      {"empty ip, IP_NOT_FOUND", "", 0},
      {"empty ip, result minimum", "", INT32_MIN},
      {"result -1", "192.0.2.1", -1},
      {"result maximum", "2001:db8::1", INT32_MAX},
      {"result between names", "x", 5},
      {"127-byte ip of 0xff", std::string(127, '\xff'), 31},
      {"128-byte ip of NUL", std::string(128, '\0'), 30},
      {"16384-byte ip", std::string(16384, 'x'), 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Response in;
    in.Ip = c.ip;
    in.Result = c.result;
    CheckRoundTrip(in);
  }
}

TEST(LibraryGeneratedMessages, RandomMessagesRoundTrip) {
  // A fixed seed makes every run test the same 2000 messages.
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int32_t> any_result(INT32_MIN, INT32_MAX);
  std::vector<int32_t> named;
  for (const auto& entry : Response_Result_name) named.push_back(entry.first);
  for (int i = 0; i < 2000; i++) {
    SCOPED_TRACE(i);
    Response in;
    in.Ip.resize(length(rng));
    for (char& c : in.Ip) c = static_cast<char>(byte(rng));
    // Even iterations cycle through the named results; odd ones draw any int32, which is mostly
    // unnamed.
    in.Result = i % 2 == 0 ? named[i % named.size()] : any_result(rng);
    // A failed ASSERT returns only from the helper, so this stops the loop at the first fatal
    // failure.
    ASSERT_NO_FATAL_FAILURE(CheckRoundTrip(in));
  }
}

}  // namespace
}  // namespace netroster::api

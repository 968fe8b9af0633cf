/*
 * Holds the Response_Result name tables, the decoder's error values and the null-tolerant field
 * getters. RegisterMessageTypes hands the tables, the two message factories and the schema
 * descriptor to the registry in a single pass.
 */
#include "protocol/message.h"

#include <mutex>

#include "common/log.h"
#include "protocol/descriptor.h"
#include "protocol/registry.h"

namespace netroster::api {

// Built before main in this order, never changed.
const std::map<int32_t, std::string> Response_Result_name = {
    {0, "IP_NOT_FOUND"}, {10, "IP_WHITE"}, {11, "IP_REMOTE_PROXY"},
    {20, "IP_BLACK"},    {30, "IP_GRAY"},  {31, "IP_GRAY_SPLASH"},
};
// With the transparent std::less<>, a name held as a string_view can be looked up without building
// a std::string.
const std::map<std::string, int32_t, std::less<>> Response_Result_value = {
    {"IP_NOT_FOUND", 0}, {"IP_WHITE", 10}, {"IP_REMOTE_PROXY", 11},
    {"IP_BLACK", 20},    {"IP_GRAY", 30},  {"IP_GRAY_SPLASH", 31},
};
const Error ErrInvalidLengthMessage = Error::New("proto: negative length found during unmarshaling");
const Error ErrIntOverflowMessage = Error::New("proto: integer overflow");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

constexpr char kEnumName[] = "api.Response_Result";

// A static empty string, so that GetIp on a null message can still return a reference.
const std::string kEmpty;

const MessageType kRequestType{[]() -> std::unique_ptr<Message> { return std::make_unique<Request>(); }};
const MessageType kResponseType{[]() -> std::unique_ptr<Message> { return std::make_unique<Response>(); }};

}  // namespace

const std::string& Request::GetIp(const Request* m) { return m == nullptr ? kEmpty : m->Ip; }

const std::string& Response::GetIp(const Response* m) { return m == nullptr ? kEmpty : m->Ip; }

Response_Result Response::GetResult(const Response* m) {
  return m == nullptr ? Response_Result::IP_NOT_FOUND : m->Result;
}

void RegisterMessageTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEnum(kEnumName, &Response_Result_name, &Response_Result_value);
    RegisterType(&kRequestType, "api.Request");
    RegisterType(&kResponseType, "api.Response");
    // A failure here means the built-in descriptor is broken, so the process stops instead of
    // running without a schema.
    if (Error err = RegisterFile("message.proto", fileDescriptor_33c57e4bae7b9afd, kSchemaFileDescriptor)) {
      // The descriptor is a constant of the program; a test builds it.
      LogFatal(err.text());
    }
  });
}

}  // namespace netroster::api

// The client protocol's two messages, Request and Response, with the
// Response_Result classification, in the proto2 binary form of the schema
// "message.proto" (package "api").
//
// Encoding and decoding are the messages' own code; the XXX_ hooks and the
// text form serve the protocol library's generic services. Call
// RegisterMessageTypes() once, first thing in main.
#ifndef NETROSTER_PROTOCOL_MESSAGE_H_
#define NETROSTER_PROTOCOL_MESSAGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace netroster::api {

// The class of an address. Any signed 32-bit value is held and travels
// unchanged; only String and the tables tell the six named ones apart.
class Response_Result {
 public:
  static const Response_Result IP_NOT_FOUND;
  static const Response_Result IP_WHITE;
  static const Response_Result IP_REMOTE_PROXY;
  static const Response_Result IP_BLACK;
  static const Response_Result IP_GRAY;
  static const Response_Result IP_GRAY_SPLASH;

  constexpr Response_Result() = default;
  constexpr Response_Result(int32_t v) : v_(v) {}  // NOLINT: any number is a value
  constexpr operator int32_t() const { return v_; }

  // A new copy of the value; the caller owns it.
  std::unique_ptr<Response_Result> Enum() const;
  // The value's name, or its signed decimal number when it has none.
  std::string String() const;
  // The compressed schema descriptor and the index list [1, 0].
  std::pair<std::string_view, std::vector<int>> EnumDescriptor() const;
  // Sets the value from one JSON value: a name as a JSON string, or a number
  // (null gives 0). On error the value is left as it was.
  Error UnmarshalJSON(std::string_view data);

 private:
  int32_t v_ = 0;
};

inline constexpr Response_Result Response_Result::IP_NOT_FOUND{0};
inline constexpr Response_Result Response_Result::IP_WHITE{10};
inline constexpr Response_Result Response_Result::IP_REMOTE_PROXY{11};
inline constexpr Response_Result Response_Result::IP_BLACK{20};
inline constexpr Response_Result Response_Result::IP_GRAY{30};
inline constexpr Response_Result Response_Result::IP_GRAY_SPLASH{31};

// Value to name and name to value of the six named results. Built before
// main, never changed.
extern const std::map<int32_t, std::string> Response_Result_name;
extern const std::map<std::string, int32_t, std::less<>> Response_Result_value;

// The decoder's sentinels: "proto: negative length found during
// unmarshaling", "proto: integer overflow" and "unexpected EOF".
extern const Error ErrInvalidLengthMessage;
extern const Error ErrIntOverflowMessage;
extern const Error ErrUnexpectedEOF;

// What the protocol library sees of a message: hooks defined in
// message_hooks.cc; the daemon itself does not call them.
class Message {
 public:
  virtual ~Message() = default;

  // Marks the type as a message; does nothing.
  virtual void ProtoMessage() const = 0;
  // Brings the message back to its empty state.
  virtual void Reset() = 0;
  // The compact one-line text form, each field followed by a blank.
  virtual std::string String() const = 0;
  // The compressed schema descriptor and the message's index in it.
  virtual std::pair<std::string_view, std::vector<int>> Descriptor() const = 0;
  // Decodes b into the message (see Unmarshal).
  virtual Error XXX_Unmarshal(std::string_view b) = 0;
  // Appends the encoding to b and returns it. The bytes do not depend on
  // the deterministic flag: fields are always written in the same order.
  virtual std::pair<std::string, Error> XXX_Marshal(std::string b, bool deterministic) const = 0;
  // The encoded size.
  virtual int64_t XXX_Size() const = 0;
  // Drops unrecognised fields; the messages keep none, so nothing changes.
  virtual void XXX_DiscardUnknown() = 0;
};

// A client's question: one address in text form.
class Request final : public Message {
 public:
  std::string Ip;  // any bytes; no character-set check

  // Ip; for no message the empty text.
  const std::string& GetIp() const { return Ip; }
  static const std::string& GetIp(const Request* m);

  // Encoded length in bytes; 0 for no message.
  int64_t Size() const;
  static int64_t Size(const Request* m);
  // A new byte string holding the encoding; the error is always empty.
  std::pair<std::string, Error> Marshal() const;
  // Writes the encoding into the first Size() bytes of buf.
  std::pair<int64_t, Error> MarshalTo(std::span<char> buf) const;
  // Writes the encoding into the last Size() bytes of buf, filling from the
  // end; returns the count written.
  std::pair<int64_t, Error> MarshalToSizedBuffer(std::span<char> buf) const;
  // Decodes one message from data into this one, without clearing it first:
  // fields met overwrite, unknown fields are skipped. Ip is required.
  Error Unmarshal(std::string_view data);

  void ProtoMessage() const override {}
  void Reset() override;
  std::string String() const override;
  std::pair<std::string_view, std::vector<int>> Descriptor() const override;
  Error XXX_Unmarshal(std::string_view b) override;
  std::pair<std::string, Error> XXX_Marshal(std::string b, bool deterministic) const override;
  // Copies the source's Ip when it is not empty.
  void XXX_Merge(const Request& src);
  int64_t XXX_Size() const override { return Size(); }
  static int64_t XXX_Size(const Request* m) { return Size(m); }
  void XXX_DiscardUnknown() override {}
};

// The daemon's answer: the address text echoed and its class.
class Response final : public Message {
 public:
  std::string Ip;          // any bytes; no character-set check
  Response_Result Result;  // any value, named or not

  // Ip, or the empty text for no message.
  const std::string& GetIp() const { return Ip; }
  static const std::string& GetIp(const Response* m);
  // Result, or IP_NOT_FOUND for no message.
  Response_Result GetResult() const { return Result; }
  static Response_Result GetResult(const Response* m);

  // As for Request; both fields are always written.
  int64_t Size() const;
  static int64_t Size(const Response* m);
  std::pair<std::string, Error> Marshal() const;
  std::pair<int64_t, Error> MarshalTo(std::span<char> buf) const;
  std::pair<int64_t, Error> MarshalToSizedBuffer(std::span<char> buf) const;
  // As for Request; Ip and Result are required.
  Error Unmarshal(std::string_view data);

  void ProtoMessage() const override {}
  void Reset() override;
  std::string String() const override;
  std::pair<std::string_view, std::vector<int>> Descriptor() const override;
  Error XXX_Unmarshal(std::string_view b) override;
  std::pair<std::string, Error> XXX_Marshal(std::string b, bool deterministic) const override;
  // Copies the source's Ip when it is not empty and its Result when it is
  // not 0.
  void XXX_Merge(const Response& src);
  int64_t XXX_Size() const override { return Size(); }
  static int64_t XXX_Size(const Response* m) { return Size(m); }
  void XXX_DiscardUnknown() override {}
};

// Registers the enumeration's tables under "api.Response_Result", the
// message types under "api.Request" and "api.Response" and the schema file
// under "message.proto" (see protocol/registry.h). Runs its work once per
// process; later calls do nothing. Call it before anything else in main.
void RegisterMessageTypes();

}  // namespace netroster::api

#endif  // NETROSTER_PROTOCOL_MESSAGE_H_

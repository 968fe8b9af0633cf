// The protocol library's parser as the oracle of the message decoders.
//
// Our decoder and the library agree on the fields of every input both
// accept, and on acceptance itself except where our codec is meant to
// differ. Those inputs are recognised by WireWalk and excused:
//  - a key of 2^32 or more, or written in more than 5 bytes (80 padding
//    included): our decoder takes keys of up to 10 bytes and cuts the
//    field number (the key shifted right by 3) to 32 bits, so that
//    8A 80 80 80 80 01 is field 1 and a number with bit 31 set an illegal
//    tag; the library cuts the key itself to 32 bits and refuses keys of
//    more than 5 bytes. Such inputs are not compared at all;
//  - a length written in more than 5 bytes (80 padding included): ours
//    reads it as any varint; the library refuses it;
//  - inside a skipped group, an end-group key of another field number than
//    its group's, or a key of field number 0: our skip looks at wire types
//    only; the library rejects the input;
//  - groups nested deeper than the library's recursion limit (100): our skip
//    has no limit;
//  - a schema field with another wire type (08 01 for Ip): our decoder fails
//    with "proto: wrong wireType"; the library keeps it as an unknown field;
//  - a Result that the enumeration does not name: the library moves it to
//    the unknown fields, ours stores it. The main oracle therefore reads
//    "result" as int32 (the same wire form, the same cut to 32 bits); the
//    registered descriptor with its enumeration is asked only when our
//    Result is a named one.
// Error texts are ours alone and are not compared.
#ifndef NETROSTER_FUZZ_PROTO_ORACLE_H_
#define NETROSTER_FUZZ_PROTO_ORACLE_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"
#include "protocol/registry.h"

namespace netroster::fuzz {

namespace pb = google::protobuf;

// Stops the run with a message; libFuzzer saves the input.
[[noreturn]] inline void Mismatch(const char* what) {
  std::fprintf(stderr, "oracle mismatch: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Mismatch(what);
}

// What the oracle needs to know of an input's wire form.
struct WireFeatures {
  bool long_key = false;            // a key of 2^32 or more, or of more than 5 bytes
  bool end_group_mismatch = false;  // an end-group key closing another field's group
  bool zero_in_group = false;       // a key of field number 0 inside a group
  bool long_length = false;         // a length of more than 5 bytes
  bool schema_wrong_type = false;   // a schema field with another wire type
  int max_depth = 0;                // deepest group nesting
};

// Walks the keys of the input, top level and inside groups, until the input
// ends or stops making sense. result_field: whether field 2 is the varint
// Result (Response) or unknown (Request).
inline WireFeatures WireWalk(std::string_view in, bool result_field) {
  WireFeatures f;
  size_t pos = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int i = 0; i < 10; i++) {
      if (pos >= in.size()) return false;
      const auto b = static_cast<uint8_t>(in[pos++]);
      *v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  };
  std::vector<uint64_t> groups;  // field numbers of the open groups
  while (pos < in.size()) {
    uint64_t key;
    const size_t key_start = pos;
    if (!varint(&key)) break;
    if (key >> 32 || pos - key_start > 5) f.long_key = true;
    const uint64_t field = key >> 3;
    const int wire_type = static_cast<int>(key & 7);
    if (!groups.empty() && field == 0) f.zero_in_group = true;
    if (groups.empty() && ((field == 1 && wire_type != 2) || (result_field && field == 2 && wire_type != 0))) {
      f.schema_wrong_type = true;
    }
    uint64_t v;
    switch (wire_type) {
      case 0:
        if (!varint(&v)) return f;
        break;
      case 1:
        pos += 8;
        break;
      case 2: {
        const size_t length_start = pos;
        if (!varint(&v)) return f;
        if (pos - length_start > 5) f.long_length = true;
        if (v > in.size() - pos) return f;
        pos += v;
        break;
      }
      case 3:
        groups.push_back(field);
        if (static_cast<int>(groups.size()) > f.max_depth) f.max_depth = static_cast<int>(groups.size());
        break;
      case 4:
        if (groups.empty()) return f;
        if (groups.back() != field) f.end_group_mismatch = true;
        groups.pop_back();
        break;
      case 5:
        pos += 4;
        break;
      default:
        return f;
    }
  }
  return f;
}

// Inputs that our decoder may accept and the library refuse (see the file
// comment).
inline bool OursMayBeLaxer(const WireFeatures& f) {
  return f.long_length || f.end_group_mismatch || f.zero_in_group || f.max_depth >= 100;
}

// The library's view of both messages: the registered schema, and a copy in
// a pool of its own in which "result" is an int32.
class LibraryOracle {
 public:
  LibraryOracle() {
    api::RegisterMessageTypes();
    pb::SetLogHandler(nullptr);  // the library's complaints are not findings
    const pb::DescriptorPool& pool = api::MessagePool();
    request_ = pool.FindMessageTypeByName("api.Request");
    response_ = pool.FindMessageTypeByName("api.Response");
    Check(request_ && response_, "message types not in the pool");

    pb::FileDescriptorProto file;
    response_->file()->CopyTo(&file);
    for (pb::DescriptorProto& m : *file.mutable_message_type()) {
      for (pb::FieldDescriptorProto& field : *m.mutable_field()) {
        if (field.name() == "result") {
          field.set_type(pb::FieldDescriptorProto::TYPE_INT32);
          field.clear_type_name();
        }
      }
    }
    Check(int_pool_.BuildFile(file) != nullptr, "int32 copy of the schema does not build");
    int_response_ = int_pool_.FindMessageTypeByName("api.Response");
  }

  // Parses in as the message; nullptr unless it parses and has every
  // required field.
  std::unique_ptr<pb::Message> Parse(const pb::Descriptor* d, std::string_view in) {
    std::unique_ptr<pb::Message> m(factory_.GetPrototype(d)->New());
    if (!m->ParsePartialFromArray(in.data(), static_cast<int>(in.size())) || !m->IsInitialized()) return nullptr;
    return m;
  }

  const pb::Descriptor* request() const { return request_; }
  const pb::Descriptor* response() const { return response_; }
  const pb::Descriptor* int_response() const { return int_response_; }

 private:
  pb::DescriptorPool int_pool_;
  pb::DynamicMessageFactory factory_;
  const pb::Descriptor* request_ = nullptr;
  const pb::Descriptor* response_ = nullptr;
  const pb::Descriptor* int_response_ = nullptr;
};

// True when the error is our deliberate reject of a schema field with
// another wire type.
inline bool IsWrongWireType(const Error& err) {
  return err.text().rfind("proto: wrong wireType = ", 0) == 0;
}

}  // namespace netroster::fuzz

#endif  // NETROSTER_FUZZ_PROTO_ORACLE_H_

// The schema "message.proto" as a serialized FileDescriptorProto, plain and
// gzip-compressed. Both are constants: nothing is compressed or
// decompressed at run time.
#ifndef NETROSTER_PROTOCOL_DESCRIPTOR_H_
#define NETROSTER_PROTOCOL_DESCRIPTOR_H_

#include <string_view>

namespace netroster::api {

// The 260 bytes of the schema's FileDescriptorProto, as built into the
// descriptor pool.
extern const std::string_view kSchemaFileDescriptor;

// kSchemaFileDescriptor as one gzip stream (no file name, modification time
// 0, extra flags 2, operating system 255): what Descriptor() and
// EnumDescriptor() hand out.
extern const std::string_view fileDescriptor_33c57e4bae7b9afd;

}  // namespace netroster::api

#endif  // NETROSTER_PROTOCOL_DESCRIPTOR_H_

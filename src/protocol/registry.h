// The protocol library's process-wide registries: enumeration tables,
// message types and schema files by name, and the descriptor pool in which
// the registered schema files are built.
//
// Entries are made at start-up, on the main thread, before any other thread
// runs; afterwards they are only read. Nothing is ever unregistered.
#ifndef NETROSTER_PROTOCOL_REGISTRY_H_
#define NETROSTER_PROTOCOL_REGISTRY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/message.h"

namespace google::protobuf {
class DescriptorPool;
}  // namespace google::protobuf

namespace netroster::api {

using EnumNameMap = std::map<int32_t, std::string>;
using EnumValueMap = std::map<std::string, int32_t, std::less<>>;

// A registered message type.
struct MessageType {
  std::unique_ptr<Message> (*New)();  // a new message in its empty state
};

// Enters an enumeration's value table, then its name table, under name. A
// name already in either registry ends the process with status 2 after the
// report "proto: duplicate enum registered: NAME". The tables must outlive
// the process.
void RegisterEnum(std::string_view name, const EnumNameMap* names, const EnumValueMap* values);

// Enters a message type under name. A name already registered keeps its
// first type; the warning "proto: duplicate proto type registered: NAME" is
// logged.
void RegisterType(const MessageType* type, std::string_view name);

// Enters a schema file's gzip-compressed descriptor under name, replacing an
// earlier entry, and builds its serialized FileDescriptorProto (raw) into
// MessagePool(). Both strings must outlive the process.
Error RegisterFile(std::string_view name, std::string_view compressed, std::string_view raw);

// The registered tables, type and compressed descriptor; nullptr or empty
// when the name is not registered.
const EnumNameMap* EnumNames(std::string_view name);
const EnumValueMap* EnumValues(std::string_view name);
const MessageType* MessageTypeByName(std::string_view name);
std::string_view FileDescriptorByName(std::string_view name);

// The pool holding every registered schema file.
const google::protobuf::DescriptorPool& MessagePool();

}  // namespace netroster::api

#endif  // NETROSTER_PROTOCOL_REGISTRY_H_

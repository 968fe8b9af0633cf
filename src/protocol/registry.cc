/*
 * Keeps the process-wide name tables of enum tables, message types and compressed schema
 * descriptors, together with one descriptor pool, in a single Registries object that Get creates
 * on first use. Every register and lookup function takes the one mutex mu for its map access.
 * Lookups return the stored pointer or view through Find, or a value-initialized one on a miss.
 * Duplicates are handled per table: an enum ends the process, a type keeps its first entry, and a
 * file replaces the old one.
 */
#include "protocol/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdlib>

#include "common/log.h"
#include "common/mutex.h"

namespace netroster::api {

namespace {

struct Registries {
  Mutex mu;
  // The transparent std::less<> comparator lets find and contains take a string_view without
  // building a std::string.
  std::map<std::string, const EnumValueMap*, std::less<>> enum_values NETROSTER_GUARDED_BY(mu);
  std::map<std::string, const EnumNameMap*, std::less<>> enum_names NETROSTER_GUARDED_BY(mu);
  std::map<std::string, const MessageType*, std::less<>> types NETROSTER_GUARDED_BY(mu);
  std::map<std::string, std::string_view, std::less<>> files NETROSTER_GUARDED_BY(mu);
  // Built under mu at start-up; its lookups are only reads afterwards.
  google::protobuf::DescriptorPool pool;
};

Registries& Get() {
  static Registries* r = new Registries;  // never destroyed: lookups may run until exit
  return *r;
}

[[noreturn]] void Panic(std::string_view msg) {
  Log(LogLevel::kPanic, msg);
  std::_Exit(2);
}

template <typename Map>
auto Find(const Map& m, std::string_view name) -> typename Map::mapped_type {
  auto it = m.find(name);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

void RegisterEnum(std::string_view name, const EnumNameMap* names, const EnumValueMap* values) {
  Registries& r = Get();
  MutexLock lock(r.mu);
  const std::string report = "proto: duplicate enum registered: " + std::string(name);
  // Each check comes before its emplace, so a duplicate panics with that map still unchanged.
  if (r.enum_values.contains(name)) Panic(report);
  r.enum_values.emplace(name, values);
  if (r.enum_names.contains(name)) Panic(report);
  r.enum_names.emplace(name, names);
}

void RegisterType(const MessageType* type, std::string_view name) {
  Registries& r = Get();
  bool duplicate;
  {
    MutexLock lock(r.mu);
    // emplace never overwrites: second is false when the name was already taken, and the first
    // type stays.
    duplicate = !r.types.emplace(name, type).second;
  }
  // Logged after the lock scope has ended, so mu is not held while logging.
  if (duplicate) LogWarning("proto: duplicate proto type registered: " + std::string(name));
}

Error RegisterFile(std::string_view name, std::string_view compressed, std::string_view raw) {
  google::protobuf::FileDescriptorProto file;
  if (!file.ParseFromArray(raw.data(), static_cast<int>(raw.size()))) {
    return Error::New("proto: cannot parse the descriptor of " + std::string(name));
  }
  Registries& r = Get();
  MutexLock lock(r.mu);
  // Stored before BuildFile, so a file that fails to build still stays in files.
  r.files.insert_or_assign(std::string(name), compressed);
  // BuildFile fails when the file's imports are not already in the pool, so dependencies must be
  // registered first.
  if (r.pool.BuildFile(file) == nullptr) {
    return Error::New("proto: cannot build " + std::string(name));
  }
  return {};
}

const EnumNameMap* EnumNames(std::string_view name) {
  Registries& r = Get();
  MutexLock lock(r.mu);
  return Find(r.enum_names, name);
}

const EnumValueMap* EnumValues(std::string_view name) {
  Registries& r = Get();
  MutexLock lock(r.mu);
  return Find(r.enum_values, name);
}

const MessageType* MessageTypeByName(std::string_view name) {
  Registries& r = Get();
  MutexLock lock(r.mu);
  return Find(r.types, name);
}

std::string_view FileDescriptorByName(std::string_view name) {
  Registries& r = Get();
  MutexLock lock(r.mu);
  return Find(r.files, name);
}

const google::protobuf::DescriptorPool& MessagePool() { return Get().pool; }

}  // namespace netroster::api

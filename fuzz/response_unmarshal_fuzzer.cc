// Response.Unmarshal against the protocol library's parser, and the decoded
// message through our encoder and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto_oracle.h"

using namespace netroster;
using namespace netroster::fuzz;

namespace {

// Reads ip into *ip by reflection and hands back the message for the remaining field reads.
const pb::Message& Fields(const std::unique_ptr<pb::Message>& m, std::string* ip) {
  *ip = m->GetReflection()->GetString(*m, m->GetDescriptor()->FindFieldByName("ip"));
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process on the first run and never freed.
  static LibraryOracle* oracle = new LibraryOracle();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  api::Response ours;
  const Error err = ours.Unmarshal(in);
  // The int32 copy of the schema is used, so a Result that the enumeration does not name is still
  // kept as a field and compared.
  const std::unique_ptr<pb::Message> lib = oracle->Parse(oracle->int_response(), in);
  const WireFeatures f = WireWalk(in, /*result_field=*/true);
  if (f.long_key) return 0;  // the two read such keys differently

  if (!err) {
    if (lib) {
      std::string ip;
      const pb::Message& m = Fields(lib, &ip);
      Check(ip == ours.Ip, "Ip differs from the library's");
      const int32_t result = m.GetReflection()->GetInt32(m, m.GetDescriptor()->FindFieldByName("result"));
      Check(result == int32_t{ours.Result}, "Result differs from the library's");

      // The registered schema, enumeration and all, agrees on named values.
      if (api::Response_Result_name.count(ours.Result)) {
        // Asked only for named values, since the registered schema moves an unnamed Result to the
        // unknown fields.
        const std::unique_ptr<pb::Message> named = oracle->Parse(oracle->response(), in);
        Check(named != nullptr, "the registered schema rejects a named Result");
        const pb::Message& n = Fields(named, &ip);
        Check(ip == ours.Ip, "Ip differs from the registered schema's");
        // GetEnumValue gives the number, which must equal our stored Result.
        Check(n.GetReflection()->GetEnumValue(n, n.GetDescriptor()->FindFieldByName("result")) == ours.Result,
              "Result differs from the registered schema's");
      }
    } else {
      // Allowed only for the wire forms WireWalk flags as laxer.
      Check(OursMayBeLaxer(f), "ours accepts what the library rejects");
    }
    auto [bytes, merr] = ours.Marshal();
    // Size must predict the encoded length exactly.
    Check(!merr && static_cast<int64_t>(bytes.size()) == ours.Size(), "Marshal size");
    api::Response again;
    // Decoding our own encoding must succeed and restore both fields.
    Check(!again.Unmarshal(bytes) && again.Ip == ours.Ip && again.Result == ours.Result,
          "round trip through Marshal");
    // Our encoding must parse in the library too.
    Check(oracle->Parse(oracle->int_response(), bytes) != nullptr, "library rejects our encoding");
  } else if (lib) {
    // The only allowed refusal is the wrong-wire-type error on a schema field, such as 08 01 for
    // Ip.
    Check(IsWrongWireType(err) && f.schema_wrong_type, "ours rejects what the library accepts");
  }
  return 0;
}

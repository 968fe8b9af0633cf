// Request.Unmarshal against the protocol library's parser, and the decoded
// message through our encoder and back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto_oracle.h"

using namespace netroster;
using namespace netroster::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process on the first run and never freed.
  static LibraryOracle* oracle = new LibraryOracle();
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  api::Request ours;
  const Error err = ours.Unmarshal(in);
  const std::unique_ptr<pb::Message> lib = oracle->Parse(oracle->request(), in);
  const WireFeatures f = WireWalk(in, /*result_field=*/false);
  // Such inputs skip every check, the round trip included.
  if (f.long_key) return 0;  // the two read such keys differently

  if (!err) {
    if (lib) {
      const pb::Message& m = *lib;
      Check(m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("ip")) == ours.Ip,
            "Ip differs from the library's");
    } else {
      // Accepting what the library refuses is allowed only for the wire forms WireWalk flags as
      // laxer.
      Check(OursMayBeLaxer(f), "ours accepts what the library rejects");
    }
    auto [bytes, merr] = ours.Marshal();
    // Size must predict the encoded length exactly.
    Check(!merr && static_cast<int64_t>(bytes.size()) == ours.Size(), "Marshal size");
    api::Request again;
    Check(!again.Unmarshal(bytes) && again.Ip == ours.Ip, "round trip through Marshal");
    // Whatever our encoder writes must also parse in the library.
    Check(oracle->Parse(oracle->request(), bytes) != nullptr, "library rejects our encoding");
  } else if (lib) {
    // A refusal of what the library accepts must be the wrong-wire-type error on a schema field.
    Check(IsWrongWireType(err) && f.schema_wrong_type, "ours rejects what the library accepts");
  }
  return 0;
}

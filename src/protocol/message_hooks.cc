// The protocol library's hooks and the messages' text forms; the daemon itself does not call them.
#include "protocol/message.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/quote.h"
#include "protocol/descriptor.h"
#include "protocol/registry.h"

namespace netroster::api {

namespace {

constexpr char kEnumName[] = "api.Response_Result";

// Ip in the text form: C-style escapes, other bytes outside 0x20-0x7E as
// three octal digits.
void AppendTextString(std::string* out, const std::string& s) {
  out->push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      default:
        if (c < 0x20 || c > 0x7E) {
          char oct[5];
          std::snprintf(oct, sizeof oct, "\\%03o", c);
          out->append(oct);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Result in the text form: its registered name, else its number.
std::string ResultText(Response_Result r) {
  if (const EnumNameMap* names = EnumNames(kEnumName)) {
    auto it = names->find(r);
    if (it != names->end()) return it->second;
  }
  return std::to_string(int32_t{r});
}

// XXX_Marshal: appends the encoding to b in place; with the deterministic
// flag, through Marshal's own buffer (same bytes).
template <typename M>
std::pair<std::string, Error> MarshalAppend(const M& m, std::string b, bool deterministic) {
  if (deterministic) {
    auto [enc, err] = m.Marshal();
    if (err) return {std::move(b), err};
    b.append(enc);
    return {std::move(b), {}};
  }
  const size_t at = b.size();
  b.resize(at + m.Size());
  auto [n, err] = m.MarshalToSizedBuffer(std::span<char>(b).subspan(at));
  if (err) return {std::string(), err};
  b.resize(at + n);
  return {std::move(b), {}};
}

}  // namespace

std::unique_ptr<Response_Result> Response_Result::Enum() const { return std::make_unique<Response_Result>(*this); }

std::string Response_Result::String() const {
  auto it = Response_Result_name.find(v_);
  return it != Response_Result_name.end() ? it->second : std::to_string(v_);
}

std::pair<std::string_view, std::vector<int>> Response_Result::EnumDescriptor() const {
  return {fileDescriptor_33c57e4bae7b9afd, {1, 0}};
}

Error Response_Result::UnmarshalJSON(std::string_view data) {
  using nlohmann::json;
  // The JSON reader takes a NUL byte for the end of its input; no valid JSON
  // holds one unescaped.
  const bool has_nul = data.find('\0') != std::string_view::npos;
  if (!data.empty() && data.front() == '"') {
    if (has_nul) return Error::New("invalid character NUL in JSON input");
    std::string name;
    try {
      name = json::parse(data.begin(), data.end()).get<std::string>();
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
    auto it = Response_Result_value.find(name);
    if (it == Response_Result_value.end()) {
      return Error::New("unrecognized enum Response_Result value " + Quote(name));
    }
    v_ = it->second;
    return {};
  }
  // The JSON reader also skips a byte-order mark at the start, which is no
  // JSON either.
  const bool has_bom = data.starts_with("\xEF\xBB\xBF");
  json j(json::value_t::discarded);
  if (!has_nul && !has_bom) {
    try {
      j = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    } catch (const std::exception&) {
      j = json(json::value_t::discarded);
    }
  }
  if (j.is_null()) {  // null leaves the number at 0
    v_ = 0;
    return {};
  }
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(kMax)) {
    v_ = static_cast<int32_t>(j.get<uint64_t>());
    return {};
  }
  if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() >= kMin && j.get<int64_t>() <= kMax) {
    v_ = static_cast<int32_t>(j.get<int64_t>());
    return {};
  }
  return Error::New("cannot unmarshal " + QuoteBackquoteIfPossible(data) + " into enum Response_Result");
}

void Request::Reset() { Ip.clear(); }

std::string Request::String() const {
  std::string out = "ip:";
  AppendTextString(&out, Ip);
  out.push_back(' ');
  return out;
}

std::pair<std::string_view, std::vector<int>> Request::Descriptor() const {
  return {fileDescriptor_33c57e4bae7b9afd, {0}};
}

Error Request::XXX_Unmarshal(std::string_view b) { return Unmarshal(b); }

std::pair<std::string, Error> Request::XXX_Marshal(std::string b, bool deterministic) const {
  return MarshalAppend(*this, std::move(b), deterministic);
}

void Request::XXX_Merge(const Request& src) {
  if (!src.Ip.empty()) Ip = src.Ip;
}

void Response::Reset() {
  Ip.clear();
  Result = Response_Result::IP_NOT_FOUND;
}

std::string Response::String() const {
  std::string out = "ip:";
  AppendTextString(&out, Ip);
  out.append(" result:").append(ResultText(Result)).push_back(' ');
  return out;
}

std::pair<std::string_view, std::vector<int>> Response::Descriptor() const {
  return {fileDescriptor_33c57e4bae7b9afd, {1}};
}

Error Response::XXX_Unmarshal(std::string_view b) { return Unmarshal(b); }

std::pair<std::string, Error> Response::XXX_Marshal(std::string b, bool deterministic) const {
  return MarshalAppend(*this, std::move(b), deterministic);
}

void Response::XXX_Merge(const Response& src) {
  if (!src.Ip.empty()) Ip = src.Ip;
  if (src.Result != 0) Result = src.Result;
}

}  // namespace netroster::api

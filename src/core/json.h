// JSON writing and strict reading on top of nlohmann::json.
//
// Writing (WriteJson): keys in the order the value holds them (ordered_json),
// "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped,
// invalid UTF-8 replaced by \ufffd instead of failing, compact or indented
// by two spaces, optionally with a final line feed.
//
// Reading (ReadField): strict types. An integer field refuses 1.5, strings
// and out-of-range values; an unsigned field refuses negatives; a JSON null
// or an absent key keeps the field's current value.
//
//   OrderedJson o = OrderedJson::object();
//   o["ok"] = true;
//   WriteJson(o);                                   // {"ok":true}
//   int64_t port = 18443;
//   if (auto st = ReadField(obj, "lan_port", port); !st) return st;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace murvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonStyle {
  bool indent = false;         // two spaces per level
  bool final_newline = false;  // a line feed after the value
};

[[nodiscard]] std::string WriteJson(const OrderedJson& value, JsonStyle style = {});
[[nodiscard]] std::string WriteJson(const Json& value, JsonStyle style = {});

// Parses text; malformed JSON (including invalid UTF-8) is an error.
[[nodiscard]] Result<OrderedJson> ParseJson(std::string_view text);

// Type names used in decode errors.
[[nodiscard]] std::string JsonTypeName(const OrderedJson& v);

// Strict conversion of one JSON value into a C++ value. `where` names the
// field in the error ("config.lan_port"). A null leaves out unchanged.
Status DecodeJson(const OrderedJson& v, std::string_view where, bool& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, int64_t& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, int& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, uint64_t& out);
Status DecodeJson(const OrderedJson& v, std::string_view where, std::string& out);

template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::vector<T>& out);
template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::map<std::string, T>& out);
template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::optional<T>& out);

// Looks up key in obj (which must be an object) and decodes it when present.
template <typename T>
Status ReadField(const OrderedJson& obj, std::string_view key, T& out,
                 std::string_view record = "");

[[nodiscard]] Error JsonTypeError(const OrderedJson& v, std::string_view where,
                                  std::string_view want);

// Requires v to be an object (or null, which leaves the record unchanged).
Status RequireObject(const OrderedJson& v, std::string_view where);

template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::vector<T>& out) {
  if (v.is_null()) {
    // A null list reads as absent, as it was written.
    out.clear();
    return Ok();
  }
  if (!v.is_array()) {
    return Fail(JsonTypeError(v, where, "array"));
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (auto st = DecodeJson(item, where, value); !st) {
      return st;
    }
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return Ok();
}

template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::map<std::string, T>& out) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, where, "object"));
  }
  // Decoding into an existing map adds to it, as the formats shared with
  // other clients expect.
  for (const auto& [key, item] : v.items()) {
    T value{};
    if (auto st = DecodeJson(item, where, value); !st) {
      return st;
    }
    out[key] = std::move(value);
  }
  return Ok();
}

template <typename T>
Status DecodeJson(const OrderedJson& v, std::string_view where, std::optional<T>& out) {
  if (v.is_null()) {
    return Ok();
  }
  T value = out ? *out : T{};
  if (auto st = DecodeJson(v, where, value); !st) {
    return st;
  }
  out = std::move(value);
  return Ok();
}

template <typename T>
Status ReadField(const OrderedJson& obj, std::string_view key, T& out, std::string_view record) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return Ok();
  }
  std::string where = record.empty() ? std::string(key) : std::string(record) + "." + std::string(key);
  return DecodeJson(*it, where, out);
}

}  // namespace murvane

/*
 * Turns JSON trees into text and text into trees, and copies single values out of a tree into C++
 * variables. Both WriteJson overloads go through one recursive template that appends to a single
 * string, with the style deciding on indentation and a last line feed. The DecodeJson overloads
 * share one rule: null counts as success and leaves the output untouched, while a value of the
 * wrong type or range leaves it untouched too and returns the error built by JsonTypeError.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"

namespace murvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kHex[(code >> shift) & 0xF]);
  }
}

// Each pass handles one ASCII byte or one rune from DecodeRune and moves i past it.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text cannot form a tag or an entity when it is placed in HTML; a
        // JSON reader gets the same characters back.
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, b); break;
        default:
          if (b < 0x20) {
            AppendUnicodeEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // The width tells a bad byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied as it stands.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // JSON allows these two separators inside a string, but JavaScript before ES2019 took them
      // as line ends in a literal.
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

void Newline(std::string& out, const JsonStyle& style, int depth) {
  if (!style.indent) {
    return;
  }
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Members come out in the order in which v iterates them; nothing is sorted here. The recursion
// goes one call deeper for each level of nesting.
template <typename J>
void Write(std::string& out, const J& v, const JsonStyle& style, int depth) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += v.dump();
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    // JSON has no binary type, so the bytes are dropped and null takes their place.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      // Without this early return the indent style would put a line feed between the two brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        // Items sit one level deeper than their brackets: at depth 0 with indent, [1,2] puts two
        // spaces before 1 and before 2, and the closing bracket, written at the outer depth,
        // starts its line.
        Newline(out, style, depth + 1);
        Write(out, item, style, depth + 1);
      }
      Newline(out, style, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        Newline(out, style, depth + 1);
        AppendString(out, it.key());
        out += style.indent ? ": " : ":";
        Write(out, it.value(), style, depth + 1);
      }
      Newline(out, style, depth);
      out.push_back('}');
      return;
    }
  }
}

template <typename J>
std::string WriteAny(const J& value, JsonStyle style) {
  std::string out;
  Write(out, value, style, 0);
  if (style.final_newline) {
    out.push_back('\n');
  }
  return out;
}

}  // namespace

std::string WriteJson(const OrderedJson& value, JsonStyle style) { return WriteAny(value, style); }
std::string WriteJson(const Json& value, JsonStyle style) { return WriteAny(value, style); }

Result<OrderedJson> ParseJson(std::string_view text) {
  // The library throws on malformed text and on anything that follows the value; the catch turns
  // that into an Error, so callers deal with a Result alone.
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) {
      what = what.substr(pos + 2);
    }
    return Fail(Error(what));
  }
}

std::string JsonTypeName(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // The number is part of the name, so 1.5 decoded into an int field x reads "json: cannot
    // unmarshal number 1.5 into field x of type int".
    case nlohmann::json::value_t::number_float: return "number " + v.dump();
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

Error JsonTypeError(const OrderedJson& v, std::string_view where, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v),
                           where, want));
}

Status RequireObject(const OrderedJson& v, std::string_view where) {
  // Null passes as it does in DecodeJson, so after Ok the value may still be no object.
  if (v.is_object() || v.is_null()) {
    return Ok();
  }
  return Fail(JsonTypeError(v, where, "object"));
}

Status DecodeJson(const OrderedJson& v, std::string_view where, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(JsonTypeError(v, where, "bool"));
  out = v.get<bool>();
  return Ok();
}

Status DecodeJson(const OrderedJson& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return Ok();
  // In this library is_number_integer is true for unsigned values as well, so they are kept out
  // here and go through the range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return Ok();
  }
  // The parser stores non-negative numbers as unsigned, so a parsed 5 comes this way.
  // 9223372036854775807 still fits, and one more fails.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return Ok();
  }
  return Fail(JsonTypeError(v, where, "int64"));
}

Status DecodeJson(const OrderedJson& v, std::string_view where, int& out) {
  if (v.is_null()) return Ok();
  // Decoding into the wider type lets the range be checked before the cast: 2147483648 fits wide
  // but not a 32-bit int. The inner error is dropped, so the message names int and not int64.
  int64_t wide = 0;
  if (!DecodeJson(v, where, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return Fail(JsonTypeError(v, where, "int"));
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status DecodeJson(const OrderedJson& v, std::string_view where, uint64_t& out) {
  if (v.is_null()) return Ok();
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return Ok();
  }
  // Takes a non-negative value that is held as signed, such as one set from a C++ int; -1 falls
  // through to the error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return Ok();
  }
  return Fail(JsonTypeError(v, where, "uint64"));
}

Status DecodeJson(const OrderedJson& v, std::string_view where, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(JsonTypeError(v, where, "string"));
  out = v.get<std::string>();
  return Ok();
}

}  // namespace murvane

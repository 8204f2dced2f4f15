/*
 * Builds the pairing link by appending name=value pairs to one string, trimming and escaping each
 * value on the way in. Parameter names are appended as they are, so they must be plain literals.
 */
#include "config/pair_uri.h"

#include "core/text.h"

namespace murvane::config {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  // Only the first parameter follows the prefix's '?'. A value cannot imitate it, because
  // QueryEscape writes '?' as %3F.
  if (out.back() != '?') out += '&';
  out += name;
  out += '=';
  out += QueryEscape(TrimSpace(value));
}

void AppendParamIfSet(std::string& out, std::string_view name, std::string_view value) {
  if (!TrimSpace(value).empty()) AppendParam(out, name, value);
}

}  // namespace

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // A plain char may be signed, and a negative value would index outside kHex. Byte 0xE6 gives
    // digits 14 and 6, "%E6".
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string BuildPairURI(std::string_view lan, std::string_view fingerprint, const Config& cfg) {
  std::string out = "murvane://pair?";
  AppendParam(out, "url", TrimTrailingSlashes(cfg.ServerURL));
  AppendParam(out, "token", cfg.Token);
  AppendParamIfSet(out, "target_id", cfg.DeviceID);
  AppendParamIfSet(out, "target_name", cfg.DeviceName);
  AppendParamIfSet(out, "lan", lan);
  AppendParamIfSet(out, "fp", fingerprint);
  return out;
}

}  // namespace murvane::config

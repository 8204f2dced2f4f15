/*
 * Builds the quoted text in one pass: Quote decodes a rune at a time, writes undecodable bytes as
 * \xNN itself and leaves the choice of form for real runes to AppendEscapedRune.
 */
#include "core/quote.h"

#include "core/text.h"

namespace murvane {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Starts at the highest digit: 0x1f with two digits shifts by 4, then 0, giving "1f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Comes before the printable test, which would let both characters through bare.
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace murvane

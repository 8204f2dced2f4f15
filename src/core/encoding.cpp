/*
 * Converts bytes to and from hex and Base64. Hex is done by hand; Base64 goes through OpenSSL's
 * block functions, with strict checks in front because that decoder is more lenient. The URL forms
 * are a layer on top: they swap two characters and drop or restore the padding, and leave the rest
 * to the standard pair.
 */
#include "core/encoding.h"

#include <openssl/evp.h>

namespace murvane {

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // The high half comes first: 0xab gives 10, 'a', then 11, 'b'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return Fail("encoding/hex: odd length hex string");
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail("encoding/hex: invalid byte");
    }
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes need 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Fail("illegal base64 data: length");
  }
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // '=' may stand only in the last two places: in "Z=9v" it is at 1, and 1 + 2 < 4 refuses it.
      // The next branch refuses any other character after a '='.
      if (i + 2 < text.size()) {
        return Fail("illegal base64 data: padding");
      }
      ++padding;
    } else if (!alpha || padding > 0) {
      return Fail("illegal base64 data: character");
    }
  }
  Bytes out(3 * (text.size() / 4));
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) {
    return Fail("illegal base64 data");
  }
  // OpenSSL counts padding as decoded zero bytes: "Zg==" returns 3, and 3 - 2 leaves the one real
  // byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string Base64UrlEncode(std::span<const uint8_t> data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<Bytes> Base64UrlDecode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return Fail("illegal base64 data: length");
  }
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return Fail("illegal base64 data: character");
    }
  }
  // "Zg" gets two '=' and "Zm8" gets one; a remainder of 1 was refused above.
  while (standard.size() % 4 != 0) {
    standard.push_back('=');
  }
  return Base64Decode(standard);
}

}  // namespace murvane

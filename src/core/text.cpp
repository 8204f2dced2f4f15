/*
 * Decodes, encodes and classifies UTF-8 text one rune at a time. The scanning loops step by the
 * width DecodeRune returns, which is at least 1 inside the text, so they advance over invalid
 * bytes too. Width also tells an invalid byte (1) from a genuine U+FFFD (3). ICU decides on white
 * space, categories and lower case, and no state is kept between calls.
 */
#include "core/text.h"

#include <unicode/uchar.h>

namespace murvane {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) {
    return {kRuneError, 0};
  }
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t left = s.size() - pos;
  // The bound is tested first, so a sequence cut off by the end of the text fails without a read
  // past it.
  auto cont = [&](size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII. Leaving them out here means the result
  // needs no range check: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t r = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
      // Three bytes can also spell values that belong in fewer bytes, and surrogates: ED A0 80
      // gives 0xD800 and falls through to the error.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
        return {r, 3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t r = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
                   (byte(3) & 0x3Fu);
      // F4 90 80 80 passes the lead and continuation checks but gives 0x110000, so the upper bound
      // is needed as well.
      if (r >= 0x10000 && r <= 0x10FFFF) {
        return {r, 4};
      }
    }
  }
  // Only the lead byte is consumed, so decoding resumes at the very next byte: a lone E4 B8 yields
  // two errors.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      return false;
    }
    i += d.width;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).width) {
    ++n;
  }
  return n;
}

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0; }

bool IsPrint(char32_t r) {
  // The ASCII space is in category Zs, which the mask below leaves out, so other spaces such as
  // U+00A0 are not printable.
  if (r == U' ') {
    return true;
  }
  if (r > 0x10FFFF) {
    return false;
  }
  uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string_view TrimSpace(std::string_view s) {
  // start == s.size() means that no rune other than white space was seen yet. end moves past each
  // such rune, so inner spaces stay: two spaces, "a b", two spaces gives start 2 and end 5.
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    bool space = !(d.rune == kRuneError && d.width == 1) && IsSpace(d.rune);
    if (!space) {
      if (start == s.size()) {
        start = i;
      }
      end = i + d.width;
    }
    i += d.width;
  }
  if (start == s.size()) {
    return s.substr(0, 0);
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // An invalid byte arrives here as U+FFFD and grows to three bytes, so the result can be longer
    // than the size reserved.
    AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

bool ContainsSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (!(d.rune == kRuneError && d.width == 1) && IsSpace(d.rune)) {
      return true;
    }
    i += d.width;
  }
  return false;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Bytes from 0x80 up are compared as they are, so "Ä" and "ä" differ.
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace murvane

// copyUTF16 and its UTF-8 view.
#include "shell/utf16_text.h"

#include <vector>

#include "core/text.h"

namespace murvane::shell {

namespace {

bool isLead(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// UTF-16 with its NUL; false when the text holds a NUL.
bool toUTF16(std::string_view text, std::vector<char16_t>* out) {
  for (size_t at = 0; at < text.size();) {
    auto r = DecodeRune(text, at);
    at += r.width > 0 ? r.width : 1;
    char32_t c = r.rune;
    if (c == 0) return false;
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
  }
  out->push_back(0);
  return true;
}

void appendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void copyUTF16(std::span<char16_t> dst, std::string_view text) {
  if (dst.empty()) return;
  std::vector<char16_t> units;
  if (!toUTF16(text, &units)) {
    dst[0] = 0;
    return;
  }
  if (units.size() > dst.size()) {
    units.resize(dst.size());
    units.back() = 0;
    // The lead half of a pair whose trail was cut off goes too.
    if (units.size() >= 2 && isLead(units[units.size() - 2])) {
      units[units.size() - 2] = 0;
    }
  }
  std::copy(units.begin(), units.end(), dst.begin());
}

std::string clipUTF16(std::string_view text, size_t units) {
  std::vector<char16_t> field(units, 0);
  copyUTF16(field, text);
  std::string out;
  for (size_t i = 0; i < field.size() && field[i] != 0; ++i) {
    char32_t c = field[i];
    if (isLead(field[i]) && i + 1 < field.size() && field[i + 1] >= 0xDC00 &&
        field[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((static_cast<char32_t>(field[i]) - 0xD800) << 10) + (field[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace murvane::shell

#include "phoneclip/media_type.h"

#include <cctype>

namespace murvane::phoneclip {

namespace {

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) {
    return false;
  }
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    ++i;
  }
}

std::string token(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && tokenChar(s[i])) {
    ++i;
  }
  return std::string(s.substr(start, i - start));
}

std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// A quoted string starting at s[i] == '"'; nullopt when it does not close.
std::optional<std::string> quoted(std::string_view s, size_t& i) {
  ++i;
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') {
      return out;
    }
    if (c == '\\') {
      if (i >= s.size()) {
        return std::nullopt;
      }
      c = s[i++];
    }
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value) {
  size_t i = 0;
  skipSpace(value, i);
  std::string major = token(value, i);
  if (major.empty() || i >= value.size() || value[i] != '/') {
    return std::nullopt;
  }
  ++i;
  std::string minor = token(value, i);
  if (minor.empty()) {
    return std::nullopt;
  }
  MediaType out;
  out.type = lower(major + "/" + minor);
  while (true) {
    skipSpace(value, i);
    if (i == value.size()) {
      return out;
    }
    if (value[i] != ';') {
      return std::nullopt;
    }
    ++i;
    skipSpace(value, i);
    if (i == value.size()) {
      return out;  // a trailing ";" is common and harmless
    }
    std::string name = lower(token(value, i));
    if (name.empty() || i >= value.size() || value[i] != '=') {
      return std::nullopt;
    }
    ++i;
    std::string val;
    if (i < value.size() && value[i] == '"') {
      auto q = quoted(value, i);
      if (!q) {
        return std::nullopt;
      }
      val = std::move(*q);
    } else {
      val = token(value, i);
      if (val.empty()) {
        return std::nullopt;
      }
    }
    if (!out.params.emplace(std::move(name), std::move(val)).second) {
      return std::nullopt;
    }
  }
}

}  // namespace murvane::phoneclip

// The relay server address test. The address is split by hand, strictly, in
// the way a standard URL parser splits it (scheme, "//", authority, path),
// and then its host is checked: bracketed IPv6 (with an optional zone), a
// dotted IPv4 address, or host-name labels of letters and digits of any
// script and "-".

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/text.h"

namespace murvane::config {
namespace {

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return true;
    }
  }
  return false;
}

// The scheme before the first ":", when the text starts with one.
std::optional<std::string_view> SplitScheme(std::string_view s, std::string_view& rest) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsAsciiAlpha(c)) {
      continue;
    }
    if (i > 0 && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':' && i > 0) {
      rest = s.substr(i + 1);
      return s.substr(0, i);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ASCII characters that may stand unescaped in a host (letters, digits and
// the sub-delimiters a URL allows there).
bool HostByteAllowed(char c) {
  if (IsAsciiAlpha(c) || IsAsciiDigit(c)) {
    return true;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Percent-decodes a host part. In a host an escape may only stand for a
// non-ASCII byte (or be "%25"); in a zone any escape is allowed.
std::optional<std::string> UnescapeHost(std::string_view s, bool zone) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      if (!zone && hi < 8 && s.substr(i, 3) != "%25") {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !HostByteAllowed(c)) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  for (char c : port.substr(1)) {
    if (!IsAsciiDigit(c)) {
      return false;
    }
  }
  return true;
}

// The decoded host of an authority (without user information), or nothing
// when the authority does not parse.
std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) {
      return std::nullopt;
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone == std::string_view::npos) {
      return UnescapeHost(host, false);
    }
    auto a = UnescapeHost(host.substr(0, zone), false);
    auto z = UnescapeHost(host.substr(zone, close - zone), true);
    auto p = UnescapeHost(host.substr(close), false);
    if (!a || !z || !p) {
      return std::nullopt;
    }
    return *a + *z + *p;
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return std::nullopt;
    }
  }
  return UnescapeHost(host, false);
}

// A path may hold anything but a malformed percent escape.
bool ValidPath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size()) {
        return false;
      }
      if (HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
        return false;
      }
      i += 2;
    }
  }
  return true;
}

// Decimal digits (leading zeros allowed) naming a port 1..65535.
bool ValidPortNumber(std::string_view digits) {
  if (digits.empty()) {
    return false;
  }
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 65535) {
      return false;
    }
  }
  return value >= 1;
}

bool ValidIPv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return false;
    }
    int value = 0;
    for (char c : part) {
      if (!IsAsciiDigit(c)) {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value > 255) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return parts == 4;
}

bool ValidIPv6WithZone(std::string_view s) {
  std::string_view addr = s;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    if (pct + 1 == s.size()) {
      return false;  // an empty zone
    }
  }
  std::string text(addr);
  in6_addr out{};
  return ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (size_t i = 0; i < label.size();) {
    DecodedRune d = DecodeRune(label, i);
    bool invalid = d.rune == kRuneError && d.width == 1;
    if (invalid || (d.rune != U'-' && !u_isalnum(static_cast<UChar32>(d.rune)))) {
      return false;
    }
    i += d.width;
  }
  return true;
}

bool ValidHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.size() > 253) {
    return false;
  }
  size_t dots = 0;
  bool digits_and_dots = true;
  for (char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!IsAsciiDigit(c)) {
      digits_and_dots = false;
    }
  }
  if (dots == 3 && digits_and_dots) {
    return ValidIPv4(name);
  }
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (!ValidLabel(label)) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

}  // namespace

bool ValidServerURL(std::string_view text) {
  // 1. No query, fragment, backslash or white space anywhere.
  if (text.empty() || text.find_first_of("?#\\") != std::string_view::npos || ContainsSpace(text) ||
      HasControlByte(text)) {
    return false;
  }
  // 2. An absolute http(s) URL with an authority, no user information.
  std::string_view rest;
  auto scheme = SplitScheme(text, rest);
  if (!scheme || !(EqualFoldAscii(*scheme, "http") || EqualFoldAscii(*scheme, "https"))) {
    return false;
  }
  if (!rest.starts_with("//")) {
    return false;
  }
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos || !ValidPath(path)) {
    return false;
  }
  auto host = ParseHost(authority);
  if (!host) {
    return false;
  }
  // 3. The host part does not end with ":"; a port is 1..65535.
  if (!host->empty() && host->back() == ':') {
    return false;
  }
  std::string_view name = *host;
  if (size_t colon = name.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(name.substr(colon))) {
    if (!ValidPortNumber(name.substr(colon + 1))) {
      return false;
    }
    name = name.substr(0, colon);
  }
  bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (bracketed) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) {
    return false;
  }
  // 4. A bracketed host is an IPv6 address, nothing more is checked.
  if (bracketed) {
    return ValidIPv6WithZone(name);
  }
  // 5 and 6.
  return ValidHostName(name);
}

std::string_view TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return url;
}

}  // namespace murvane::config

/*
 * Splits an http or https URL into the pieces a request needs, using views into the caller's text
 * until the parts are copied into Url. ParseUrl drops the fragment, refuses bad bytes, then cuts
 * off scheme, authority and path in turn, each cut relying on the one before.
 */
#include "net/url.h"

#include <algorithm>
#include <charconv>

namespace murvane::net {

namespace {

bool HasBadByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused as control
    // characters without this cast.
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  // The fragment goes first, so a space behind '#' is dropped with it and not refused.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    text = text.substr(0, hash);
  }
  if (HasBadByte(text)) {
    return Fail("parse url: invalid character in URL");
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    return Fail("parse url: missing scheme");
  }
  Url u;
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail("unsupported protocol scheme \"" + u.scheme + "\"");
  }
  u.tls = u.scheme == "https";
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view path_query = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    return Fail("parse url: user info in URL is not supported");
  }

  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail("parse url: missing ']' in host");
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Fail("parse url: invalid port");
      }
      port = after.substr(1);
    }
    v6 = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A second colon means an IPv6 address without brackets: "::1" would split into an empty
      // host and the port ":1".
      if (port.find(':') != std::string_view::npos) {
        return Fail("parse url: invalid port");
      }
    }
  }
  if (host.empty()) {
    return Fail("parse url: missing host");
  }
  // '/', '?' and '#' were cut off earlier, so what this catches is a backslash or a stray bracket.
  if (host.find_first_of("/\\?#[]") != std::string_view::npos) {
    return Fail("parse url: invalid host");
  }
  uint16_t default_port = u.tls ? 443 : 80;
  u.port = default_port;
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The pointer check refuses trailing text: "80x" parses as 80 but stops at the x.
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("parse url: invalid port \"" + std::string(port) + "\"");
    }
    u.port = static_cast<uint16_t>(value);
  }
  u.host = Lower(host);
  std::string shown = v6 ? "[" + u.host + "]" : u.host;
  u.host_port = shown + ":" + std::to_string(u.port);
  u.host_header = u.port == default_port ? shown : u.host_port;

  if (path_query.empty() || path_query.front() == '?') {
    u.target = "/" + std::string(path_query);
  } else {
    u.target = std::string(path_query);
  }
  std::string_view path = u.target;
  path = path.substr(0, path.find('?'));
  u.display = u.scheme + "://" + u.host_header + std::string(path);
  return u;
}

}  // namespace murvane::net

#include "phoneclip/multipart.h"

#include <array>

namespace murvane::phoneclip {

namespace {

constexpr size_t kFillBytes = 64 * 1024;

Error malformed(std::string_view why) { return Error("multipart: " + std::string(why)); }

bool headerNameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

MultipartReader::MultipartReader(Reader& body, std::string boundary)
    : body_(body), boundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

Result<bool> MultipartReader::fill() {
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kFillBytes);
  auto n = body_.Read(std::span<char>(buf_.data() + old, kFillBytes));
  if (!n) {
    buf_.resize(old);
    return Fail(n.error());
  }
  buf_.resize(old + *n);
  return *n > 0;
}

Result<bool> MultipartReader::need(size_t n) {
  while (buf_.size() - pos_ < n) {
    auto more = fill();
    if (!more) {
      return Fail(more.error());
    }
    if (!*more) {
      return false;
    }
  }
  return true;
}

Result<size_t> MultipartReader::readPart(std::span<char> out) {
  if (!inPart_ || partEnded_ || out.empty()) {
    return size_t{0};
  }
  while (true) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    // A delimiter counts only when "--", blanks or a line end follow it;
    // anything else is content that happens to look like one.
    size_t at = view.find(delimiter_);
    bool undecided = false;
    while (at != std::string_view::npos) {
      size_t after = at + delimiter_.size();
      if (after >= view.size()) {
        undecided = true;
        break;
      }
      char c = view[after];
      if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        break;
      }
      at = view.find(delimiter_, at + 1);
    }
    size_t safe;
    if (at != std::string_view::npos && !undecided) {
      if (at == 0) {
        partEnded_ = true;
        return size_t{0};
      }
      safe = at;
    } else if (undecided) {
      safe = at;
      if (safe == 0) {
        auto more = fill();
        if (!more) {
          return Fail(more.error());
        }
        if (!*more) {
          return Fail(malformed("body ended inside a part"));
        }
        continue;
      }
    } else {
      // The tail might be the start of a delimiter: keep it back.
      safe = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
    }
    if (safe > 0) {
      size_t n = std::min(safe, out.size());
      std::copy_n(view.data(), n, out.data());
      pos_ += n;
      return n;
    }
    auto more = fill();
    if (!more) {
      return Fail(more.error());
    }
    if (!*more) {
      return Fail(malformed("body ended inside a part"));
    }
  }
}

Status MultipartReader::findFirstBoundary() {
  // The body opens with the boundary, or a preamble ends with CRLF and it.
  while (true) {
    std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
    if (view.size() >= boundary_.size() && view.starts_with(boundary_)) {
      pos_ += boundary_.size();
      return Ok();
    }
    if (size_t at = view.find(delimiter_); at != std::string_view::npos) {
      pos_ += at + delimiter_.size();
      return Ok();
    }
    if (view.size() > kMultipartPreambleLimit) {
      return Fail(malformed("preamble too long"));
    }
    auto more = fill();
    if (!more) {
      return Fail(more.error());
    }
    if (!*more) {
      return Fail(malformed("no boundary"));
    }
  }
}

Result<net::Headers> MultipartReader::readHeaders() {
  net::Headers headers;
  size_t used = 0;
  while (true) {
    size_t eol;
    while (true) {
      std::string_view view(buf_.data() + pos_, buf_.size() - pos_);
      eol = view.find("\r\n");
      if (eol != std::string_view::npos) {
        break;
      }
      if (used + view.size() > kMultipartHeaderLimit) {
        return Fail(malformed("part header too long"));
      }
      auto more = fill();
      if (!more) {
        return Fail(more.error());
      }
      if (!*more) {
        return Fail(malformed("body ended in a part header"));
      }
    }
    std::string line(buf_.data() + pos_, eol);
    pos_ += eol + 2;
    used += eol + 2;
    if (used > kMultipartHeaderLimit) {
      return Fail(malformed("part header too long"));
    }
    if (line.empty()) {
      return headers;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Fail(malformed("bad part header line"));
    }
    for (size_t i = 0; i < colon; ++i) {
      if (!headerNameChar(line[i])) {
        return Fail(malformed("bad part header name"));
      }
    }
    std::string_view value = trimBlank(std::string_view(line).substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) {
        return Fail(malformed("bad part header value"));
      }
    }
    headers.Add(line.substr(0, colon), std::string(value));
  }
}

Result<std::optional<net::Headers>> MultipartReader::NextPart() {
  if (done_) {
    return std::optional<net::Headers>{};
  }
  if (!started_) {
    started_ = true;
    if (auto st = findFirstBoundary(); !st) {
      return Fail(st.error());
    }
  } else {
    // Skip what is left of the current part, then its delimiter.
    std::array<char, 8192> sink{};
    while (true) {
      auto n = readPart(sink);
      if (!n) {
        return Fail(n.error());
      }
      if (*n == 0) {
        break;
      }
    }
    if (!partEnded_) {
      return Fail(malformed("part not ended"));
    }
    pos_ += delimiter_.size();
  }
  inPart_ = false;
  partEnded_ = false;
  auto two = need(2);
  if (!two) {
    return Fail(two.error());
  }
  if (!*two) {
    return Fail(malformed("body ended after a boundary"));
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    pos_ += 2;
    done_ = true;
    return std::optional<net::Headers>{};
  }
  // Transport padding, then the line end.
  for (size_t padding = 0;; ++padding) {
    if (padding > kMultipartHeaderLimit) {
      return Fail(malformed("boundary line too long"));
    }
    auto one = need(1);
    if (!one) {
      return Fail(one.error());
    }
    if (!*one) {
      return Fail(malformed("body ended after a boundary"));
    }
    char c = buf_[pos_];
    if (c != ' ' && c != '\t') {
      break;
    }
    ++pos_;
  }
  auto crlf = need(2);
  if (!crlf) {
    return Fail(crlf.error());
  }
  if (!*crlf || buf_.compare(pos_, 2, "\r\n") != 0) {
    return Fail(malformed("bad boundary line"));
  }
  pos_ += 2;
  auto headers = readHeaders();
  if (!headers) {
    return Fail(headers.error());
  }
  inPart_ = true;
  return std::optional<net::Headers>(std::move(*headers));
}

}  // namespace murvane::phoneclip

#include <utility>

#include "net/request_reader.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

namespace murvane::net::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;
using sv = boost::beast::string_view;

namespace {

// Every connection may hold this much header memory without the budget.
constexpr size_t kBaseCapacity = 32 * 1024;
// A fresh buffer's size: most request heads fit, and a connection that
// never sends one costs little.
constexpr size_t kFirstCapacity = 4 * 1024;

bool IsHttpSpace(char c) { return c == ' ' || c == '\t'; }

bool IsChunked(std::string_view v) {
  while (!v.empty() && IsHttpSpace(v.front())) {
    v.remove_prefix(1);
  }
  while (!v.empty() && IsHttpSpace(v.back())) {
    v.remove_suffix(1);
  }
  constexpr std::string_view kChunked = "chunked";
  if (v.size() != kChunked.size()) {
    return false;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kChunked[i]) {
      return false;
    }
  }
  return true;
}

// The framing of a request body, judged on its head: 0 when the server can
// read it, else the status that refuses it. Only one "chunked" is a
// transfer coding this server decodes; any other (or a list, or one beside
// a Content-Length) would leave the body's end to guesswork, and a peer
// could slip a second request past whatever stands in front of the server.
int FramingRefusal(const protocol::Headers& headers) {
  auto codings = headers.Values("Transfer-Encoding");
  if (codings.empty()) {
    return 0;
  }
  if (codings.size() != 1 || !IsChunked(codings.front())) {
    return 501;
  }
  if (headers.Has("Content-Length")) {
    return 400;
  }
  return 0;
}

}  // namespace

bool MemoryBudget::Take(size_t n) {
  size_t left = left_.load();
  do {
    if (left < n) {
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

void MemoryBudget::Give(size_t n) { left_.fetch_add(n); }

// The request parser: Beast's HTTP/1.1 grammar with our limits, writing the
// head into our own field list (so no field size can make it throw) and
// chunked body bytes straight into the caller's buffer.
class RequestReader::Parser final : public http::basic_parser<true> {
 public:
  Parser(RequestHead& head, const RequestLimits& limits) : head_(head), limits_(limits) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    // No overall body limit here (each endpoint bounds its own). Beast
    // compares the length against the optional limit itself, so "none"
    // would refuse every body: the largest value stands for no limit.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  uint8_t* out = nullptr;
  size_t outLeft = 0;
  size_t produced = 0;
  bool headerSeen = false;

 private:
  void on_request_impl(http::verb, sv method, sv target, int version, error_code&) override {
    head_.method.assign(method.data(), method.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, sv, int, error_code& ec) override { ec = http::error::bad_version; }
  void on_field_impl(http::field, sv name, sv value, error_code& ec) override {
    size_t bytes = name.size() + value.size();
    if (!headerSeen) {
      if (bytes > limits_.maxFieldBytes) {
        ec = http::error::header_limit;
        return;
      }
      head_.headers.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
      return;
    }
    // Trailer fields are not used; they only count against their limit.
    trailerBytes_ += bytes;
    if (bytes > limits_.maxFieldBytes || trailerBytes_ > limits_.maxTrailerBytes) {
      ec = http::error::header_limit;
    }
  }
  void on_header_impl(error_code&) override { headerSeen = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t Take(sv body, error_code& ec) {
    size_t n = std::min(body.size(), outLeft);
    if (n > 0) {
      std::memcpy(out, body.data(), n);
      out += n;
      outLeft -= n;
      produced += n;
    }
    if (n < body.size()) {
      ec = http::error::need_buffer;
    }
    return n;
  }

  RequestHead& head_;
  const RequestLimits& limits_;
  size_t trailerBytes_ = 0;
};

RequestReader::RequestReader(const RequestLimits& limits, MemoryBudget* budget)
    : limits_(limits), budget_(budget), parser_(std::make_unique<Parser>(head_, limits_)) {}

RequestReader::~RequestReader() {
  if (budget_ != nullptr && taken_ > 0) {
    budget_->Give(taken_);
  }
}

void RequestReader::Compact() {
  if (begin_ == 0) {
    return;
  }
  size_t n = end_ - begin_;
  if (n > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, n);
  }
  begin_ = 0;
  end_ = n;
}

// Room for want more bytes after the pending ones, within the budget.
bool RequestReader::EnsureRoom(size_t want) {
  if (buf_.capacity() - end_ >= want) {
    return true;
  }
  Compact();
  if (buf_.capacity() - end_ >= want) {
    return true;
  }
  size_t need = end_ + want;
  size_t capacity = std::max({need, buf_.capacity() * 2, kFirstCapacity});
  size_t extra = capacity > kBaseCapacity ? capacity - kBaseCapacity : 0;
  if (extra > taken_) {
    if (budget_ != nullptr && !budget_->Take(extra - taken_)) {
      return false;
    }
  }
  if (!buf_.Reserve(capacity, end_)) {
    if (extra > taken_ && budget_ != nullptr) {
      budget_->Give(extra - taken_);
    }
    return false;
  }
  // The buffer may be a little larger than asked (page rounding); the
  // budget counts what was asked.
  taken_ = std::max(taken_, extra);
  return true;
}

std::span<uint8_t> RequestReader::InputSpace() {
  // How many unparsed bytes this phase may hold.
  size_t allowed;
  if (!headerDone_) {
    // The parser takes the request line (and sometimes the first fields)
    // early and then waits for the rest of the head in one piece.
    allowed = limits_.maxHeaderBytes - std::min(headerBytes_, limits_.maxHeaderBytes);
  } else if (head_.chunked) {
    allowed = limits_.maxTrailerBytes + kReadSize;
  } else {
    // A body of known length is read from here only once these bytes are
    // taken (else straight into the caller's buffer); what follows it is
    // the next request's.
    allowed = 2 * kReadSize;
  }
  if (Pending() >= allowed) {
    if (errorStatus_ == 0) {
      errorStatus_ = 431;
    }
    return {};
  }
  // Read what fits the buffer, at least a little, so a small buffer is
  // filled before it grows.
  size_t room = buf_.capacity() - (end_ - begin_);
  size_t want = std::min({kReadSize, allowed - Pending(), std::max<size_t>(room, 1024)});
  if (!EnsureRoom(want)) {
    if (errorStatus_ == 0) {
      errorStatus_ = 431;
    }
    return {};
  }
  return {buf_.data() + end_, want};
}

void RequestReader::Commit(size_t n) { end_ += std::min(n, buf_.capacity() - end_); }

RequestReader::Step RequestReader::ParseHeader() {
  if (errorStatus_ != 0) {
    return Step::kError;
  }
  if (headerDone_) {
    return Step::kDone;
  }
  if (Pending() == 0) {
    return Step::kNeedMore;
  }
  error_code ec;
  // The parser takes the request line as soon as it is whole, and the
  // fields only once all of them are here.
  size_t used = parser_->put(boost::asio::buffer(buf_.data() + begin_, Pending()), ec);
  begin_ += used;
  headerBytes_ += used;
  if (ec == http::error::need_more) {
    if (headerBytes_ + Pending() >= limits_.maxHeaderBytes) {
      errorStatus_ = 431;
      return Step::kError;
    }
    return Step::kNeedMore;
  }
  if (ec) {
    errorStatus_ = ec == http::error::header_limit ? 431 : 400;
    return Step::kError;
  }
  if (!parser_->is_header_done()) {
    return Step::kNeedMore;
  }
  headerDone_ = true;
  if (int refusal = FramingRefusal(head_.headers); refusal != 0) {
    errorStatus_ = refusal;
    return Step::kError;
  }
  head_.chunked = parser_->chunked();
  head_.keepAlive = parser_->keep_alive();
  if (!head_.chunked) {
    head_.contentLength = parser_->content_length().value_or(0);
    lengthLeft_ = *head_.contentLength;
  } else {
    parser_->eager(true);
  }
  return Step::kDone;
}

Result<RequestReader::BodyStep> RequestReader::ReadBody(std::span<uint8_t> out) {
  if (!headerDone_ || BodyDone() || out.empty()) {
    return BodyStep{};
  }
  if (!head_.chunked) {
    size_t n = static_cast<size_t>(std::min<uint64_t>({Pending(), lengthLeft_, out.size()}));
    if (n == 0) {
      return BodyStep{0, true};
    }
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    lengthLeft_ -= n;
    return BodyStep{n, false};
  }
  if (errorStatus_ != 0) {
    return Fail("http: malformed chunked body");
  }
  parser_->out = out.data();
  parser_->outLeft = out.size();
  parser_->produced = 0;
  error_code ec;
  size_t used = 0;
  if (Pending() > 0) {
    used = parser_->put(boost::asio::buffer(buf_.data() + begin_, Pending()), ec);
  } else {
    ec = http::error::need_more;
  }
  begin_ += used;
  size_t produced = parser_->produced;
  parser_->out = nullptr;
  parser_->outLeft = 0;
  if (ec == http::error::need_buffer) {
    ec = {};
  }
  if (ec == http::error::need_more) {
    if (produced == 0 && Pending() >= limits_.maxTrailerBytes) {
      errorStatus_ = 431;
      return Fail("http: chunk header or trailer too large");
    }
    return BodyStep{produced, produced == 0};
  }
  if (ec) {
    errorStatus_ = ec == http::error::header_limit ? 431 : 400;
    return Fail("http: malformed chunked body: " + ec.message());
  }
  return BodyStep{produced, produced == 0 && !parser_->is_done()};
}

bool RequestReader::BodyDone() const {
  if (!headerDone_) {
    return false;
  }
  return head_.chunked ? parser_->is_done() : lengthLeft_ == 0;
}

std::optional<uint64_t> RequestReader::DirectReadable() const {
  if (!headerDone_ || head_.chunked || Pending() > 0 || lengthLeft_ == 0) {
    return std::nullopt;
  }
  return lengthLeft_;
}

void RequestReader::ConsumedDirect(size_t n) { lengthLeft_ -= std::min<uint64_t>(n, lengthLeft_); }

void RequestReader::NextRequest() {
  head_ = RequestHead{};
  parser_ = std::make_unique<Parser>(head_, limits_);
  headerDone_ = false;
  headerBytes_ = 0;
  errorStatus_ = 0;
  lengthLeft_ = 0;
  Compact();
}

void RequestReader::Shrink() {
  size_t n = Pending();
  if (n == 0) {
    // Nothing waits: give everything back.
    buf_.Release();
    begin_ = end_ = 0;
  } else if (buf_.capacity() > kBaseCapacity && n <= kBaseCapacity) {
    LargeBuffer small;
    if (!small.Reserve(std::max(n, kFirstCapacity))) {
      return;
    }
    std::memcpy(small.data(), buf_.data() + begin_, n);
    buf_ = std::move(small);
    begin_ = 0;
    end_ = n;
  } else {
    return;
  }
  if (budget_ != nullptr && taken_ > 0) {
    budget_->Give(taken_);
  }
  taken_ = 0;
}

}  // namespace murvane::net::internal

// RequestReader: turns the bytes of one HTTP/1.1 connection, as they come
// off the socket (after TLS), into request heads and bodies, within limits
// the server sets. It owns no socket: the server reads into InputSpace and
// commits what arrived, and the fuzz target drives it with raw bytes.
//
// Internal to the HTTP server (and its fuzz target); not for other modules.
//
// Promises: no input makes it throw or grow past its limits. A header block
// over maxHeaderBytes, or one line (the request line, or a field's name and
// value) over maxFieldBytes, is a 431; a chunk-size line or trailer block
// over maxTrailerBytes, or any other framing fault, fails the body; anything
// else malformed is a 400, and a Transfer-Encoding other than one
// "chunked" a 501 (400 beside a Content-Length). Header memory beyond a small base is drawn from
// a budget shared by every connection, so many large heads at once cannot
// exhaust memory; it goes back once the header is parsed.
//
//   RequestReader r(limits, &budget);
//   auto space = r.InputSpace();  ...read n bytes into space...  r.Commit(n);
//   if (r.ParseHeader() == RequestReader::Step::kDone) use(r.head());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/large_buffer.h"
#include "core/result.h"
#include "protocol/headers.h"

namespace murvane::net::internal {

struct RequestLimits {
  size_t maxHeaderBytes = 1 << 20;    // request line and fields together
  size_t maxFieldBytes = 64 << 10;    // one field's name and value
  size_t maxTrailerBytes = 64 << 10;  // one chunk-size line, or the trailer block
};

// Bytes of header memory that all connections may hold beyond their base.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t total) : left_(total) {}
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n);
  [[nodiscard]] size_t left() const { return left_.load(); }

 private:
  std::atomic<size_t> left_;
};

struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  protocol::Headers headers;
  bool chunked = false;
  std::optional<uint64_t> contentLength;  // nullopt: chunked or no body
  bool keepAlive = true;
};

class RequestReader {
 public:
  // What one read from the socket should ask for at most.
  static constexpr size_t kReadSize = 16 * 1024;

  RequestReader(const RequestLimits& limits, MemoryBudget* budget);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next read at the end of the bytes not yet parsed; empty
  // when no more may be buffered (the caller treats that as a failure:
  // ParseHeader or ReadBody reports it).
  [[nodiscard]] std::span<uint8_t> InputSpace();
  void Commit(size_t n);
  // Bytes read from the socket and not yet parsed.
  [[nodiscard]] size_t Pending() const { return end_ - begin_; }

  enum class Step { kNeedMore, kDone, kError };

  // Header phase. kDone: head() holds the request. kError: errorStatus()
  // is 400, 431 or 501 and the connection must close after answering it.
  [[nodiscard]] Step ParseHeader();
  [[nodiscard]] const RequestHead& head() const { return head_; }
  [[nodiscard]] int errorStatus() const { return errorStatus_; }
  // Whether any byte of the current request has arrived.
  [[nodiscard]] bool Started() const { return Pending() > 0 || headerDone_; }

  // Body phase. Moves body bytes already read into out. needInput: nothing
  // to give until more bytes are read. An error means the body's framing
  // is broken (or too long a chunk line or trailer); the connection closes.
  struct BodyStep {
    size_t n = 0;
    bool needInput = false;
  };
  [[nodiscard]] Result<BodyStep> ReadBody(std::span<uint8_t> out);
  [[nodiscard]] bool BodyDone() const;
  // For a body of known length with no bytes pending, the caller may read
  // straight into its own buffer: this many body bytes are still owed.
  [[nodiscard]] std::optional<uint64_t> DirectReadable() const;
  void ConsumedDirect(size_t n);
  // The stream ended: the body (if unfinished) is cut short.
  [[nodiscard]] bool BodyCutShort() const { return !BodyDone(); }

  // Readies the next request on the same connection; bytes of it that came
  // with the previous one are kept.
  void NextRequest();
  // Gives back memory beyond the base (the pending bytes are kept).
  void Shrink();

 private:
  class Parser;
  bool EnsureRoom(size_t want);
  void Compact();

  RequestLimits limits_;
  MemoryBudget* budget_;
  LargeBuffer buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t taken_ = 0;  // bytes of capacity drawn from the budget
  std::unique_ptr<Parser> parser_;
  RequestHead head_;
  bool headerDone_ = false;
  size_t headerBytes_ = 0;  // bytes of the head the parser has taken
  int errorStatus_ = 0;
  uint64_t lengthLeft_ = 0;  // body bytes owed by a Content-Length body
};

}  // namespace murvane::net::internal

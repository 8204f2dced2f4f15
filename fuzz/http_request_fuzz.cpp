// The HTTP server's request layer fed raw connection bytes, as they come
// off the socket after TLS: request heads, bodies of known length, chunked
// bodies with trailers, pipelined requests, each split into reads of the
// sizes the first bytes choose. Nothing may crash, throw or buffer beyond
// the limits the server uses, and no head is taken whose body's framing is
// anything but a Content-Length or one "chunked".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/request_reader.h"

using murvane::net::internal::MemoryBudget;
using murvane::net::internal::RequestLimits;
using murvane::net::internal::RequestReader;

namespace {

// The server's own limits.
const RequestLimits kLimits{};
constexpr size_t kBudget = 64 << 20;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t pieceSeed;
  // The size of the next read: 1 to 16 KiB, varying with the seed.
  size_t Next(size_t room) {
    pieceSeed = static_cast<uint8_t>(pieceSeed * 73 + 41);
    size_t want = (static_cast<size_t>(pieceSeed) << 6) % RequestReader::kReadSize + 1;
    return std::min({want, room, size - at});
  }
  bool done() const { return at >= size; }
};

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  MemoryBudget budget(kBudget);
  Input in{data + 1, size - 1, 0, data[0]};
  {
    RequestReader reader(kLimits, &budget);
    uint8_t body[4096];
    for (int request = 0; request < 64; ++request) {
      // The head.
      RequestReader::Step step;
      while ((step = reader.ParseHeader()) == RequestReader::Step::kNeedMore) {
        if (in.done()) {
          return 0;
        }
        auto space = reader.InputSpace();
        if (space.empty()) {
          Check(reader.errorStatus() == 431);
          return 0;
        }
        size_t n = in.Next(space.size());
        std::memcpy(space.data(), in.data + in.at, n);
        in.at += n;
        reader.Commit(n);
        Check(reader.Pending() <= kLimits.maxHeaderBytes);
      }
      if (step == RequestReader::Step::kError) {
        Check(reader.errorStatus() == 400 || reader.errorStatus() == 431 ||
              reader.errorStatus() == 501);
        return 0;
      }
      for (const auto& f : reader.head().headers.fields()) {
        Check(f.name.size() + f.value.size() <= kLimits.maxFieldBytes);
      }
      // A head taken with a transfer coding is one chunked body, never a
      // body of guessed length that would let its rest pass as a request.
      const auto codings = reader.head().headers.Values("Transfer-Encoding");
      Check(codings.empty() ||
            (codings.size() == 1 && reader.head().chunked && !reader.head().contentLength));
      reader.Shrink();
      // The body.
      while (!reader.BodyDone()) {
        auto got = reader.ReadBody(body);
        if (!got) {
          return 0;
        }
        if (got->n > 0 || !got->needInput) {
          continue;
        }
        if (in.done()) {
          return 0;
        }
        if (auto owed = reader.DirectReadable()) {
          size_t n = in.Next(static_cast<size_t>(std::min<uint64_t>(*owed, sizeof body)));
          in.at += n;
          reader.ConsumedDirect(n);
          continue;
        }
        auto space = reader.InputSpace();
        if (space.empty()) {
          return 0;
        }
        size_t n = in.Next(space.size());
        std::memcpy(space.data(), in.data + in.at, n);
        in.at += n;
        reader.Commit(n);
        Check(reader.Pending() <= kLimits.maxTrailerBytes + RequestReader::kReadSize);
      }
      reader.NextRequest();
    }
  }
  // Every byte drawn from the budget went back.
  Check(budget.left() == kBudget);
  return 0;
}

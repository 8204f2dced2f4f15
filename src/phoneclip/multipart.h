// A streaming reader of multipart/mixed bodies that hands out each part
// raw: its header fields as sent and its body bytes untouched (no transfer
// decoding), strictly in sequence. Nothing but a bounded window of the body
// is held in memory, so a part of any size streams through.
//
// Promises: NextPart says "no more parts" only after the closing delimiter
// ("--boundary--"); a body that ends earlier, a header block over 16 KiB,
// a preamble over 64 KiB or a malformed delimiter line is an error.
//
//   MultipartReader mp(body, "b1");
//   while (auto part = mp.NextPart()) { if (!*part) break; ... mp.Body().Read(buf) ... }
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "net/direct_client.h"
#include "phoneclip/reader.h"

namespace murvane::phoneclip {

inline constexpr size_t kMultipartHeaderLimit = 16 * 1024;
inline constexpr size_t kMultipartPreambleLimit = 64 * 1024;

class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string boundary);

  // The header fields of the next part (the previous part's rest is
  // skipped), nullopt at the regular end of the body, or an error.
  [[nodiscard]] Result<std::optional<net::Headers>> NextPart();
  // The body of the current part; its reads end (0) at the part's end.
  [[nodiscard]] Reader& Body() { return part_; }

 private:
  class PartBody final : public Reader {
   public:
    explicit PartBody(MultipartReader& owner) : owner_(owner) {}
    Result<size_t> Read(std::span<char> out) override { return owner_.readPart(out); }

   private:
    MultipartReader& owner_;
  };

  Result<size_t> readPart(std::span<char> out);
  // Reads more of the body into the buffer; false at its end.
  Result<bool> fill();
  // Ensures n unread bytes are buffered; false when the body ends first.
  Result<bool> need(size_t n);
  Status findFirstBoundary();
  Result<net::Headers> readHeaders();

  Reader& body_;
  std::string boundary_;   // "--" + boundary
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool started_ = false;
  bool inPart_ = false;
  bool partEnded_ = false;
  bool done_ = false;
  PartBody part_{*this};
};

}  // namespace murvane::phoneclip

// Stream copying shared by staging and publishing (internal to the module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/crypto.h"
#include "core/error.h"
#include "receiver/ingestor.h"

namespace murvane::receiver::internal {

// Bodies are read and written in blocks of this size.
inline constexpr size_t kCopyBufferBytes = 512 * 1024;

struct CopyOutcome {
  int64_t bytes = 0;                 // bytes read from the stream
  std::optional<Error> copy_error;   // a read or a full-block write failed
  std::optional<Error> flush_error;  // the last partial block failed
};

// Copies in to fd in full 512 KiB writes, feeding every byte read to hasher
// (when given). check (when given) runs before every read; its error ends
// the copy as a copy error.
[[nodiscard]] CopyOutcome CopyBuffered(Reader& in, int fd, Sha256Hasher* hasher,
                                       const CheckFunc* check = nullptr);

// Reads in to its end, but at most limit bytes plus one, into out (when
// given) and hasher; read counts the bytes also when a read fails.
[[nodiscard]] Status ReadLimited(Reader& in, int64_t limit, std::string* out, Sha256Hasher& hasher,
                                 int64_t& read);

// A reader over a string (for staging a text kept in memory).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
};

// Random decimal digits for temporary names ("incoming-<n>.part").
[[nodiscard]] std::string RandomNameDigits();

}  // namespace murvane::receiver::internal

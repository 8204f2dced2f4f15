// Reader: the byte stream a pull answer is read through, in bounded reads.
//
// Read fills at most out.size() bytes and returns how many; 0 means the
// end. The decoding code only ever sees this interface, so that a network
// body, a limited window of it and a string in a test read the same way.
//
//   phoneclip::StringReader r("hello");
//   phoneclip::LimitedReader first(r, 2);   // reads "he", then the end
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace murvane::phoneclip {

class Reader {
 public:
  virtual ~Reader() = default;
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> out) = 0;
};

// At most limit bytes of an underlying reader.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t limit) : r_(r), left_(limit) {}
  Result<size_t> Read(std::span<char> out) override {
    if (left_ == 0 || out.empty()) {
      return size_t{0};
    }
    if (out.size() > left_) {
      out = out.first(static_cast<size_t>(left_));
    }
    auto n = r_.Read(out);
    if (n) {
      left_ -= *n;
    }
    return n;
  }
  [[nodiscard]] uint64_t left() const { return left_; }

 private:
  Reader& r_;
  uint64_t left_;
};

// A reader over bytes held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), data_.size() - pos_);
    if (n > 0) {
      std::memcpy(out.data(), data_.data() + pos_, n);
    }
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads r to its end, refusing more than max bytes: the error then says
// so through tooLarge (the bytes read so far are dropped).
struct ReadAllResult {
  std::string data;
  bool tooLarge = false;
};
[[nodiscard]] Result<ReadAllResult> ReadAtMost(Reader& r, size_t max);

}  // namespace murvane::phoneclip

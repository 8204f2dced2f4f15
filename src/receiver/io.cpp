#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "core/files.h"
#include "receiver/io_internal.h"

namespace murvane::receiver {

File::~File() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Status File::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) {
    return Fail("write " + path_ + ": file already closed");
  }
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto st = WriteAll(fd_, view); !st) {
    return Fail(Error::Wrap("write " + path_, st.error()));
  }
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) {
    return Ok();
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(PathError("close", path_, errno));
  }
  return Ok();
}

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return Fail(Error("read: " + ErrnoText(errno)));
    }
  }
}

namespace internal {

CopyOutcome CopyBuffered(Reader& in, int fd, Sha256Hasher* hasher, const CheckFunc* check) {
  CopyOutcome out;
  std::vector<uint8_t> buf(kCopyBufferBytes);
  size_t filled = 0;
  for (;;) {
    if (check != nullptr && *check) {
      if (auto st = (*check)(); !st) {
        out.copy_error = st.error();
        return out;
      }
    }
    auto n = in.Read(std::span<uint8_t>(buf.data() + filled, buf.size() - filled));
    if (!n) {
      out.copy_error = n.error();
      return out;
    }
    if (*n == 0) {
      break;
    }
    if (hasher != nullptr) {
      hasher->Update(std::span<const uint8_t>(buf.data() + filled, *n));
    }
    filled += *n;
    out.bytes += static_cast<int64_t>(*n);
    if (filled == buf.size()) {
      if (auto st =
              WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), filled));
          !st) {
        out.copy_error = st.error();
        return out;
      }
      filled = 0;
    }
  }
  if (filled > 0) {
    if (auto st = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.data()), filled));
        !st) {
      out.flush_error = st.error();
    }
  }
  return out;
}

Status ReadLimited(Reader& in, int64_t limit, std::string* out, Sha256Hasher& hasher,
                   int64_t& read) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  read = 0;
  const int64_t cap = limit + 1;
  while (read < cap) {
    auto want =
        static_cast<size_t>(std::min<int64_t>(cap - read, static_cast<int64_t>(buf.size())));
    auto n = in.Read(std::span<uint8_t>(buf.data(), want));
    if (!n) {
      return Fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    hasher.Update(std::span<const uint8_t>(buf.data(), *n));
    if (out != nullptr) {
      out->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    read += static_cast<int64_t>(*n);
  }
  return Ok();
}

Result<size_t> StringReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

std::string RandomNameDigits() {
  uint64_t value = 0;
  Bytes raw(8);
  if (SecureRandom(raw)) {
    for (uint8_t b : raw) {
      value = (value << 8) | b;
    }
  } else {
    // Exclusive creation protects against a clash; the name needs no secrecy.
    thread_local std::mt19937_64 fallback{std::random_device{}()};
    value = fallback();
  }
  return std::to_string(value);
}

}  // namespace internal
}  // namespace murvane::receiver

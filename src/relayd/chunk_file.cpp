#include "relayd/chunk_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "relayd/transfer_http.h"
#include "relayd/transfer_internal.h"

namespace murvane::relayd {

using internal::UniqueFd;

namespace {

constexpr int64_t kPositionBytes = 64;
constexpr std::string_view kPositionMagic = "mvpos001";
static_assert(ChunkFile::kPositionOffset + 2 * kPositionBytes <= ChunkFile::kDataOffset);

int64_t DataOffset(int64_t n) { return ChunkFile::kDataOffset + n * kChunkSize; }
int64_t SlotOffset(int64_t n) { return (n % ChunkFile::kSlots) * ChunkFile::kSlotBytes; }

void PutInt64(uint8_t* out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

int64_t GetInt64(const uint8_t* in) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    u |= static_cast<uint64_t>(in[i]) << (8 * i);
  }
  return static_cast<int64_t>(u);
}

// A slot: index, length, SHA-256, zero padding.
std::array<uint8_t, ChunkFile::kSlotBytes> EncodeSlot(int64_t n, int64_t length,
                                                      const Sha256Digest& sha) {
  std::array<uint8_t, ChunkFile::kSlotBytes> slot{};
  PutInt64(slot.data(), n);
  PutInt64(slot.data() + 8, length);
  std::memcpy(slot.data() + 16, sha.data(), sha.size());
  return slot;
}

// A position record: magic, next, acknowledgement time, sequence number,
// and the SHA-256 of those 32 bytes.
std::array<uint8_t, kPositionBytes> EncodePosition(const StoredPosition& p) {
  std::array<uint8_t, kPositionBytes> out{};
  std::memcpy(out.data(), kPositionMagic.data(), 8);
  PutInt64(out.data() + 8, p.next);
  PutInt64(out.data() + 16, p.touchedAt);
  PutInt64(out.data() + 24, static_cast<int64_t>(p.sequence));
  Sha256Digest check = Sha256(std::span<const uint8_t>(out.data(), 32));
  std::memcpy(out.data() + 32, check.data(), check.size());
  return out;
}

std::optional<StoredPosition> DecodePosition(const uint8_t* in) {
  Sha256Digest check = Sha256(std::span<const uint8_t>(in, 32));
  if (std::memcmp(in, kPositionMagic.data(), 8) != 0 ||
      std::memcmp(in + 32, check.data(), check.size()) != 0) {
    return std::nullopt;
  }
  StoredPosition p{.next = GetInt64(in + 8),
                   .touchedAt = GetInt64(in + 16),
                   .sequence = static_cast<uint64_t>(GetInt64(in + 24))};
  if (p.next < 0) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

ChunkFile::ChunkFile(std::filesystem::path path) : path_(std::move(path)) {}

ChunkFile::~ChunkFile() = default;

Status ChunkFile::Create(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Fail(PathError("create", path, errno));
  }
  if (::fsync(fd.get()) != 0) {
    return Fail(PathError("sync", path, errno));
  }
  return SyncDirectory(path.parent_path());
}

Result<std::shared_ptr<UniqueFd>> ChunkFile::Descriptor() {
  std::lock_guard<std::mutex> lock(mu_);
  if (failed_) {
    return Fail(fmt::format("{}: an earlier flush failed", path_.string()));
  }
  if (!fd_) {
    auto fd = std::make_shared<UniqueFd>(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd->valid()) {
      return Fail(PathError("open", path_, errno));
    }
    fd_ = std::move(fd);
  }
  return fd_;
}

Status ChunkFile::WriteDurably(int64_t n, std::span<const uint8_t> bytes, const Sha256Digest& sha,
                               const Context& ctx) {
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  if (auto st = internal::PwriteAll((*fd)->get(), bytes, DataOffset(n)); !st) {
    return st;
  }
  auto slot = EncodeSlot(n, static_cast<int64_t>(bytes.size()), sha);
  if (auto st = internal::PwriteAll((*fd)->get(), slot, SlotOffset(n)); !st) {
    return st;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = ++written_;
  }
  return SyncAfter(ticket, **fd, ctx);
}

Status ChunkFile::WritePositionDurably(int64_t next, int64_t touchedAt, const Context& ctx) {
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sequence = ++position_;
  }
  auto record = EncodePosition({.next = next, .touchedAt = touchedAt, .sequence = sequence});
  const int64_t at = kPositionOffset + static_cast<int64_t>(sequence % 2) * kPositionBytes;
  if (auto st = internal::PwriteAll((*fd)->get(), record, at); !st) {
    return st;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ticket = ++written_;
  }
  return SyncAfter(ticket, **fd, ctx);
}

void ChunkFile::ResumePosition(uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mu_);
  position_ = std::max(position_, sequence);
}

Result<std::optional<StoredPosition>> ChunkFile::ReadPosition(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return std::optional<StoredPosition>{};
    }
    return Fail(PathError("open", path, errno));
  }
  std::array<uint8_t, 2 * kPositionBytes> records{};
  ssize_t got = ::pread(fd.get(), records.data(), records.size(), kPositionOffset);
  if (got < 0) {
    return Fail(PathError("read", path, errno));
  }
  std::optional<StoredPosition> best;
  for (int64_t i = 0; (i + 1) * kPositionBytes <= got; ++i) {
    auto p = DecodePosition(records.data() + i * kPositionBytes);
    if (p && (!best || p->sequence > best->sequence)) {
      best = p;
    }
  }
  return best;
}

Status ChunkFile::SyncAfter(uint64_t ticket, const UniqueFd& fd, const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (synced_ < ticket) {
    if (failed_) {
      return Fail(fmt::format("{}: an earlier flush failed", path_.string()));
    }
    if (!syncing_) {
      // This writer flushes for everyone whose write is done by now.
      syncing_ = true;
      const uint64_t covered = written_;
      lock.unlock();
      // Any descriptor of the file flushes every write made through others.
      int rc = ::fdatasync(fd.get());
      int err = errno;
      lock.lock();
      syncing_ = false;
      if (rc == 0) {
        synced_ = std::max(synced_, covered);
      } else {
        failed_ = true;
        Logf("relay chunks: {}", PathError("sync", path_, err).message());
      }
      flushed_.notify_all();
      continue;
    }
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    flushed_.wait_for(lock, std::chrono::milliseconds(200));
  }
  return Ok();
}

Status ChunkFile::Read(int64_t n, std::span<uint8_t> out) {
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  return internal::PreadAll((*fd)->get(), out, DataOffset(n));
}

void ChunkFile::Discard(int64_t from, int64_t to) {
  if (to <= from) {
    return;
  }
  auto fd = Descriptor();
  if (!fd) {
    return;
  }
  if (::fallocate((*fd)->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, DataOffset(from),
                  (to - from) * kChunkSize) != 0) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      Logf("relay chunks: no holes in {}: {}", path_.string(), ErrnoText(errno));
    }
  }
}

void ChunkFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  fd_.reset();
}

Result<std::vector<StoredChunk>> ChunkFile::Scan(const std::filesystem::path& path, int64_t from,
                                                 int64_t to,
                                                 const std::function<int64_t(int64_t)>& lengthOf) {
  std::vector<StoredChunk> out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) {
      return out;
    }
    return Fail(PathError("open", path, errno));
  }
  std::array<uint8_t, kSlots * kSlotBytes> table{};
  ssize_t got = ::pread(fd.get(), table.data(), table.size(), 0);
  if (got < 0) {
    return Fail(PathError("read", path, errno));
  }
  std::vector<uint8_t> bytes;
  for (int64_t s = 0; s * kSlotBytes + kSlotBytes <= got; ++s) {
    const uint8_t* slot = table.data() + s * kSlotBytes;
    const int64_t n = GetInt64(slot);
    const int64_t length = GetInt64(slot + 8);
    if (n < from || n >= to || n % kSlots != s || length <= 0 || length != lengthOf(n)) {
      continue;
    }
    bytes.resize(static_cast<size_t>(length));
    if (!internal::PreadAll(fd.get(), bytes, DataOffset(n))) {
      continue;  // cut short: never whole on disk
    }
    StoredChunk c{.index = n};
    std::memcpy(c.sha.data(), slot + 16, c.sha.size());
    if (Sha256(std::span<const uint8_t>(bytes)) == c.sha) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace murvane::relayd

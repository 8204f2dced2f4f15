/*
 * Keeps the chunks and the acknowledged position of one transfer in a single file and finds again
 * after a restart what is whole in it. A writer puts its bytes, slot or position record into the
 * file, takes a number for that write and waits in SyncAfter for a flush begun later. Descriptor
 * opens the file on first use and learns its layout, so reads and writes through an object go by
 * it first. Concurrent callers share the counters, flags and descriptor under mu_, which is let go
 * during a flush. Scan and ReadPosition open the path themselves and go by digests alone.
 */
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
// Written once when the file is made: its chunks take turns in the
// window's places. A file without it keeps chunk n at its own offset.
constexpr std::string_view kRingMagic = "mvring01";
// The mark follows the two position records, at 2048 + 2 × 64 = 2176. Its 8 bytes end at 2184, and
// the assertion below keeps them clear of the first chunk at 4096.
constexpr int64_t kLayoutOffset = ChunkFile::kPositionOffset + 2 * kPositionBytes;
static_assert(kLayoutOffset + 8 <= ChunkFile::kDataOffset);

// Chunk 40 lies at 4096 + 8 × 524288 = 4198400 in a ring, but at 4096 + 40 × 524288 = 20975616 in
// the old layout.
int64_t DataOffset(int64_t n, bool ring) {
  return ChunkFile::kDataOffset + (ring ? n % ChunkFile::kSlots : n) * kChunkSize;
}

// Whether the bytes read at kLayoutOffset are the ring's mark.
bool IsRingMark(std::span<const uint8_t> at) {
  return at.size() >= kRingMagic.size() &&
         std::memcmp(at.data(), kRingMagic.data(), kRingMagic.size()) == 0;
}

// Whether the file whose header is head (its first bytes) is a ring.
bool IsRing(std::span<const uint8_t> head) {
  // The size is tested first because subspan needs an offset inside the header; a file too short
  // to reach the mark is no ring.
  return static_cast<int64_t>(head.size()) > kLayoutOffset &&
         IsRingMark(head.subspan(static_cast<size_t>(kLayoutOffset)));
}

Result<bool> ReadLayout(int fd, const std::filesystem::path& path) {
  std::array<uint8_t, kRingMagic.size()> mark{};
  ssize_t got = ::pread(fd, mark.data(), mark.size(), kLayoutOffset);
  if (got < 0) {
    return Fail(PathError("read", path, errno));
  }
  // A short read is no error: an empty file gives 0 bytes, which cannot hold the mark, so it
  // counts as the old layout.
  return IsRingMark(std::span<const uint8_t>(mark.data(), static_cast<size_t>(got)));
}

int64_t SlotOffset(int64_t n) { return (n % ChunkFile::kSlots) * ChunkFile::kSlotBytes; }

// The lowest byte goes first whatever the host's own order, so 258 is stored as 2, 1 and six
// zeros.
void PutInt64(uint8_t* out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(u >> (8 * i));
  }
}

int64_t GetInt64(const uint8_t* in) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) {
    // Each byte is widened before the shift; left as an int, a shift by 32 or more would be
    // undefined.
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
  // The digest covers the magic and the three numbers, so a record torn in any of them fails here,
  // as does a place still full of zeros, which lacks the magic.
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
  // O_EXCL tells a new file from one already there. Only a new one gets the mark, since marking an
  // old file would move the places of the chunks it holds.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) {
    // A new file is a ring; one made before stays as it was made.
    auto magic = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kRingMagic.data()),
                                          kRingMagic.size());
    if (auto st = internal::PwriteAll(fd.get(), magic, kLayoutOffset); !st) {
      return st;
    }
  } else if (errno == EEXIST) {
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  if (!fd.valid()) {
    return Fail(PathError("create", path, errno));
  }
  // The file's contents and its name are separate on disk: this flush covers the first, the
  // directory's flush below the second.
  if (::fsync(fd.get()) != 0) {
    return Fail(PathError("sync", path, errno));
  }
  return SyncDirectory(path.parent_path());
}

Result<std::shared_ptr<UniqueFd>> ChunkFile::Descriptor() {
  std::lock_guard<std::mutex> lock(mu_);
  // This check also stops reads and discards once a flush has failed, not just writes.
  if (failed_) {
    return Fail(fmt::format("{}: an earlier flush failed", path_.string()));
  }
  if (!fd_) {
    auto fd = std::make_shared<UniqueFd>(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd->valid()) {
      return Fail(PathError("open", path_, errno));
    }
    auto ring = ReadLayout(fd->get(), path_);
    if (!ring) {
      return Fail(ring.error());
    }
    // The layout is set before fd_, under the same lock, so whoever gets a descriptor from here
    // finds ring_ already true to the file.
    ring_ = *ring;
    fd_ = std::move(fd);
  }
  // The caller's share keeps the descriptor open even if Close drops fd_ meanwhile. A call after
  // Close opens the path again, and fails if the file is gone, as nothing here creates it.
  return fd_;
}

Status ChunkFile::WriteDurably(int64_t n, std::span<const uint8_t> bytes, const Sha256Digest& sha,
                               const Context& ctx) {
  if (auto st = WritePart(n, 0, bytes); !st) {
    return st;
  }
  return CommitDurably(n, static_cast<int64_t>(bytes.size()), sha, ctx);
}

Status ChunkFile::WritePart(int64_t n, int64_t offset, std::span<const uint8_t> bytes) {
  // A part may end exactly at the place's end, as 131072 bytes at offset 393216 do; one byte more
  // would run into the next place.
  if (offset < 0 || offset + static_cast<int64_t>(bytes.size()) > kChunkSize) {
    return Fail(fmt::format("{}: part of chunk {} outside its place", path_.string(), n));
  }
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  // Ring() is asked after Descriptor(), because ring_ is still false before the first open and
  // would give the old layout's offset.
  const int64_t at = DataOffset(n, Ring()) + offset;
  if (auto st = internal::PwriteAll((*fd)->get(), bytes, at); !st) {
    return st;
  }
  // The bytes start for the disk now, while the rest of the chunk and other
  // chunks are still coming, so that the group's flush finds most of them
  // written and mostly waits for the device's cache.
  (void)::sync_file_range((*fd)->get(), at, static_cast<off_t>(bytes.size()),
                          SYNC_FILE_RANGE_WRITE);
  // The early start is only a help, so its result is dropped; durability comes from the flush in
  // SyncAfter.
  return Ok();
}

Status ChunkFile::CommitDurably(int64_t n, int64_t length, const Sha256Digest& sha,
                                const Context& ctx) {
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  // The slot and the chunk's bytes may reach the disk in either order before the flush ends, which
  // is why Scan hashes the bytes against the slot.
  auto slot = EncodeSlot(n, length, sha);
  if (auto st = internal::PwriteAll((*fd)->get(), slot, SlotOffset(n)); !st) {
    return st;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number is taken after the write has returned. Taken earlier, a flush could count a write
    // that was not yet in the file.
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
  // Sequence 1 goes to 2112, 2 to 2048, and 3 over 1 again, so the record just before stays
  // untouched while a new one is written.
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
  // Without this a reopened file would number from 1 again, and ReadPosition would prefer the
  // older record. After a found sequence of 3 the next write gets 4.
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
  // Only records read in full are decoded: 100 bytes hold one, and an empty file none.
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
    // Say write 1 is being flushed, so started_ is 1, when writes 2 and 3 land. Writer 2 starts a
    // second flush covering both and sets started_ to 3; writer 3 then finds itself covered and
    // waits. With kMaxFlushes running, a writer not yet covered waits for one to end and looks
    // again.
    if (started_ < ticket && syncing_ < kMaxFlushes) {
      // No flush under way began after this write: start one now, beside
      // any still running, for everyone whose write is done by now. Waiting
      // for the running one first would add the rest of it to every
      // chunk's answer.
      ++syncing_;
      // The count is read before the lock is let go: writes numbered during the flush may have
      // missed it and must not be counted as synced.
      const uint64_t covered = written_;
      started_ = std::max(started_, covered);
      lock.unlock();
      // Any descriptor of the file flushes every write made through others.
      int rc = ::fdatasync(fd.get());
      // errno is kept at once, since taking the lock again could change it.
      int err = errno;
      lock.lock();
      --syncing_;
      if (rc == 0) {
        // A flush that ends covers what was written before it began, even
        // while an earlier one still runs.
        synced_ = std::max(synced_, covered);
      } else {
        failed_ = true;
        Logf("relay chunks: {}", PathError("sync", path_, err).message());
      }
      // Wakes those whose writes are now covered, those waiting for a free flush, and on failure
      // those who must give up.
      flushed_.notify_all();
      continue;
    }
    if (auto err = ctx.Err()) {
      return Fail(*err);
    }
    // The wait is cut to 200 ms so that an ended context is noticed even when no flush ends.
    flushed_.wait_for(lock, std::chrono::milliseconds(200));
  }
  return Ok();
}

// The bytes are not checked here. In a ring the place of chunk n may by now hold chunk n + 32, so
// the caller must compare the digest, as HandleV2ChunkGet does.
Status ChunkFile::Read(int64_t n, std::span<uint8_t> out) {
  auto fd = Descriptor();
  if (!fd) {
    return Fail(fd.error());
  }
  return internal::PreadAll((*fd)->get(), out, DataOffset(n, Ring()));
}

void ChunkFile::Discard(int64_t from, int64_t to) {
  if (to <= from) {
    return;
  }
  auto fd = Descriptor();
  if (!fd || Ring()) {
    return;  // a ring writes its places over again
  }
  // The file keeps its size and the hole reads as zeros, so a later Scan finds that the discarded
  // chunks no longer match their slots.
  if (::fallocate((*fd)->get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, DataOffset(from, false),
                  (to - from) * kChunkSize) != 0) {
    // The flag is shared by all chunk files of the process, so a file system without holes is
    // logged once and not at each discard.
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
  std::array<uint8_t, kDataOffset> table{};
  ssize_t got = ::pread(fd.get(), table.data(), table.size(), 0);
  if (got < 0) {
    return Fail(PathError("read", path, errno));
  }
  const bool ring = IsRing(std::span<const uint8_t>(table.data(), static_cast<size_t>(got)));
  // The read took in the whole header to reach the mark; the cut to 2048 bytes keeps the position
  // records from being taken for slots.
  got = std::min<ssize_t>(got, kSlots * kSlotBytes);
  std::vector<uint8_t> bytes;
  for (int64_t s = 0; s * kSlotBytes + kSlotBytes <= got; ++s) {
    const uint8_t* slot = table.data() + s * kSlotBytes;
    const int64_t n = GetInt64(slot);
    const int64_t length = GetInt64(slot + 8);
    // An unused slot reads as chunk 0 of length 0 and falls out on its length. The range is tested
    // before lengthOf is called, and the length must equal its answer before it sizes the buffer.
    if (n < from || n >= to || n % kSlots != s || length <= 0 || length != lengthOf(n)) {
      continue;
    }
    bytes.resize(static_cast<size_t>(length));
    if (!internal::PreadAll(fd.get(), bytes, DataOffset(n, ring))) {
      continue;  // cut short: never whole on disk
    }
    StoredChunk c{.index = n};
    std::memcpy(c.sha.data(), slot + 16, c.sha.size());
    if (Sha256(std::span<const uint8_t>(bytes)) == c.sha) {
      out.push_back(c);
    }
  }
  // Chunks come in slot order, not by index: for [10, 42), chunk 32 in slot 0 comes before chunk
  // 10.
  return out;
}

}  // namespace murvane::relayd

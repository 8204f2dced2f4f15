// ChunkFile: the chunks a chunked (v2) transfer holds ahead of its receiver,
// all in one file ("chunks/data" in the item's folder).
//
// Layout: a table of 32 slots of 64 bytes, two position records of 64
// bytes, a layout mark, then from 4 KiB on the chunks: chunk n at 4096 +
// (n % 32) × 524288, the places taken in turn (files made before the mark
// existed have none and keep chunk n at 4096 + n × 524288). Slot n % 32
// names the chunk written there last: its index, its length and its
// SHA-256. A slot counts only while the bytes at its chunk's place hash to
// it, so a write cut short by a crash (torn bytes or a torn slot) is simply
// absent after a restart. A transfer holds at most 32 chunks ahead of its
// receiver, so the slots and places of held chunks never collide: chunk n
// goes over chunk n − 32 only once the receiver's position past that is on
// disk. Writing over blocks the file already has keeps the group's flush
// free of block allocation; a file of the old layout gives the bytes of
// acknowledged chunks back as holes instead.
//
// The position records hold the receiver's acknowledged position, so that
// an acknowledgement costs a small write in the same group commit rather
// than a rewrite of the item's record. Each carries a sequence number and
// its own SHA-256; writes alternate between the two, so a torn write leaves
// the one before it, and a scan takes the valid one with the higher
// number.
//
// Durability is a group commit: a chunk is answered only once an fdatasync
// that began after its write has ended. A writer whose write no running
// flush covers starts one at once, beside those running (up to kMaxFlushes
// at a time); the writes done by the time a flush begins share it, so a
// stream of chunks pays for a flush per group rather than per chunk, and
// no chunk waits for the end of a flush that cannot count for it. A failed
// flush marks the file failed for good (the kernel may forget the lost
// pages' error), and every later write is refused.
//
//   ChunkFile file(store.ChunkFilePath(id));
//   if (auto st = file.WriteDurably(n, bytes, Sha256(bytes), ctx); st) answer();
//   auto held = ChunkFile::Scan(path, next, next + 32, lengthOf);   // start-up
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/result.h"

namespace murvane::relayd {

namespace internal {
class UniqueFd;
}

// A chunk found on disk whose bytes match its slot.
struct StoredChunk {
  int64_t index = 0;
  Sha256Digest sha{};
};

// The acknowledged position found on disk.
struct StoredPosition {
  int64_t next = 0;
  int64_t touchedAt = 0;  // Unix seconds of the acknowledgement
  uint64_t sequence = 0;
};

class ChunkFile {
 public:
  static constexpr int64_t kSlots = 32;
  static constexpr int64_t kSlotBytes = 64;
  static constexpr int64_t kPositionOffset = kSlots * kSlotBytes;
  static constexpr int64_t kDataOffset = 4096;
  // Flushes of one file that may run at once.
  static constexpr int kMaxFlushes = 3;

  explicit ChunkFile(std::filesystem::path path);
  ~ChunkFile();
  ChunkFile(const ChunkFile&) = delete;
  ChunkFile& operator=(const ChunkFile&) = delete;

  // Makes an empty chunk file at path with the ring layout (a file already
  // there is kept as it is) and makes it and its name durable.
  [[nodiscard]] static Status Create(const std::filesystem::path& path);

  // Writes chunk n and its slot, then waits for the group commit that puts
  // them on disk. An error leaves the chunk uncounted; its bytes may be in
  // the file but no scan trusts them unless they are whole.
  [[nodiscard]] Status WriteDurably(int64_t n, std::span<const uint8_t> bytes,
                                    const Sha256Digest& sha, const Context& ctx);
  // The same in steps, for a chunk whose bytes come in pieces: WritePart
  // puts bytes at offset within chunk n's place and starts them for the
  // disk; CommitDurably writes the slot once the whole chunk is written and
  // checked. Until then the place counts for no chunk, so the caller may
  // write it only while no stored chunk it must keep lies there (the one
  // before in the place is acknowledged) and no other writer writes it.
  [[nodiscard]] Status WritePart(int64_t n, int64_t offset, std::span<const uint8_t> bytes);
  [[nodiscard]] Status CommitDurably(int64_t n, int64_t length, const Sha256Digest& sha,
                                     const Context& ctx);
  // Writes the acknowledged position as the newest position record, then
  // waits for the group commit that puts it on disk. Calls are serialised
  // by the caller.
  [[nodiscard]] Status WritePositionDurably(int64_t next, int64_t touchedAt, const Context& ctx);
  // Goes on from the position record a scan found (ReadPosition), so that a
  // new record is never taken for an older one.
  void ResumePosition(uint64_t sequence);
  // Reads chunk n into out (its length).
  [[nodiscard]] Status Read(int64_t n, std::span<uint8_t> out);
  // Gives back the disk of chunks [from, to) of a file of the old layout; a
  // ring, or a file system without holes, keeps them until the file goes.
  void Discard(int64_t from, int64_t to);
  // Lets go of the descriptor (the transfer is finished or deleted);
  // requests still holding it finish on it.
  void Close();

  // The chunks of [from, to) (at most kSlots wide) whose bytes in the file
  // at path match their slot and have lengthOf(index) bytes. A missing file
  // holds none.
  // The newest whole position record of the file at path; nullopt when it
  // has none (or there is no file).
  [[nodiscard]] static Result<std::optional<StoredPosition>> ReadPosition(
      const std::filesystem::path& path);
  [[nodiscard]] static Result<std::vector<StoredChunk>> Scan(
      const std::filesystem::path& path, int64_t from, int64_t to,
      const std::function<int64_t(int64_t)>& lengthOf);

 private:
  [[nodiscard]] Result<std::shared_ptr<internal::UniqueFd>> Descriptor();
  bool Ring() {
    std::lock_guard<std::mutex> lock(mu_);
    return ring_;
  }
  // Waits until a flush that began after the write numbered ticket ended;
  // runs that flush on fd when no other writer is flushing.
  [[nodiscard]] Status SyncAfter(uint64_t ticket, const internal::UniqueFd& fd, const Context& ctx);

  const std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable flushed_;
  std::shared_ptr<internal::UniqueFd> fd_;
  uint64_t written_ = 0;   // writes done so far, numbered from 1
  uint64_t synced_ = 0;    // writes known to be on disk
  uint64_t started_ = 0;   // writes covered by the flushes begun so far
  uint64_t position_ = 0;  // sequence number of the last position record
  int syncing_ = 0;        // flushes under way
  bool failed_ = false;
  bool ring_ = false;  // read from the file when it is opened
};

}  // namespace murvane::relayd

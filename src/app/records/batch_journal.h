// The change journal of a tracked batch record: "b_<32 hex>.journal" beside
// its "b_<32 hex>.lan" in the delivery shelf's folder.
//
// Rewriting a whole record for every item's start and confirmation makes a
// batch cost the square of its size. So an item's change is appended to the
// journal as one sealed frame and flushed with fdatasync; the record file
// itself is rewritten only now and then (when the journal outgrows the
// record, at the end of the batch, and for the rare whole-record changes).
//
// On disk: frames of a 4-byte little-endian length and that many sealed
// bytes (the platform Sealer). The first frame names the record and the
// SHA-256 of the record file's bytes that the journal follows ("Base"); a
// rewritten record therefore makes an old journal stale without any further
// step. Every later frame is one itemChange with the next sequence number.
// A frame that is torn, does not unseal or does not fit ends the journal:
// it and all after it are ignored on read, and the next append overwrites
// them.
//
//   journalTail tail;
//   auto json = readRecordFile(sealer, shelfDir / "b_….lan", tail);   // tail.Base set
//   decodeDelivery(*json, d);
//   (void)readBatchJournal(sealer, shelfDir, d, tail);              // d as last acknowledged
//   appendBatchChange(sealer, shelfDir, d.ID, tail, change);         // durable on success
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/sealer.h"

namespace murvane::app {

inline constexpr std::string_view kDeliveryJournalSuffix = ".journal";

struct delivery;

// One item's stored fields after a change: whole values rather than steps.
struct itemChange {
  size_t Index = 0;
  std::string State;
  bool AllowPartial = false;
  int64_t ExitBytes = 0;
};

// The change of item index of d, as d now holds it.
[[nodiscard]] itemChange changeOf(const delivery& d, size_t index);

// Where a record's journal stands; the shelf keeps one per record.
struct journalTail {
  std::string Base;          // digest of the record file; empty: append nothing, rewrite
  uint64_t RecordBytes = 0;  // size of that record file
  uint64_t Length = 0;       // bytes of whole frames in the journal; 0: none begun
  uint64_t Seq = 0;          // sequence number of the last change

  [[nodiscard]] bool usable() const { return !Base.empty(); }
  // The journal has grown to the size at which the record is rewritten,
  // so that rewrites stay in proportion to the changes made.
  [[nodiscard]] bool full() const;
  // A record file of these sealed bytes was just put in place.
  void rebased(std::span<const uint8_t> sealed);
};

[[nodiscard]] std::filesystem::path journalPath(const std::filesystem::path& dir,
                                                const std::string& id);

// The record file at path, read (at most limit bytes), unsealed and parsed,
// the plaintext zeroed; tail is rebased on its bytes. Fails as
// readSealedJson does.
[[nodiscard]] Result<OrderedJson> readRecordFile(platform::Sealer& sealer,
                                                 const std::filesystem::path& path, size_t limit,
                                                 journalTail& tail);

// How reading a record's journal went: there was none, it applied, it
// follows another record file (a rewritten one) and is of no use, or it is
// there but cannot be read, so the record's state is not known.
enum class journalRead { none, applied, stale, unreadable };

// Applies the journal of d (in dir) to d when it follows the record file
// that tail was rebased on. Sets tail.Length and tail.Seq to the whole
// frames that applied; otherwise d stays as it is and tail.Length is 0.
[[nodiscard]] journalRead readBatchJournal(platform::Sealer& sealer,
                                           const std::filesystem::path& dir, delivery& d,
                                           journalTail& tail);

// Appends change to the journal of record id and flushes it; begins the
// journal (written beside it and renamed into place) when tail.Length is 0.
// On success tail covers the new frame. Needs tail.usable(). A test can stop
// the process at its steps (setRecordStepHookForTesting): "journal-append"
// and "journal-sync", or those of replaceDurably when the journal begins.
[[nodiscard]] Status appendBatchChange(platform::Sealer& sealer, const std::filesystem::path& dir,
                                       const std::string& id, journalTail& tail,
                                       const itemChange& change);

// Appends several changes (in order) the same way, with one write and one
// flush for all of them; nothing is written for none.
[[nodiscard]] Status appendBatchChanges(platform::Sealer& sealer, const std::filesystem::path& dir,
                                        const std::string& id, journalTail& tail,
                                        std::span<const itemChange> changes);

// Deletes the journal of record id (step "journal-drop"); a missing one is
// no failure. Other failures are logged: a journal left behind is stale or
// is removed with the record at the next start.
void dropBatchJournal(const std::filesystem::path& dir, const std::string& id);

// The journal size at which the record is rewritten regardless of its own
// size (0 restores the default), for tests that want many rewrites.
void setJournalBoundForTesting(uint64_t bytes);

}  // namespace murvane::app

#include "app/records/batch_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "app/records/delivery_shelf.h"
#include "app/records/records_codec.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"

namespace murvane::app {

namespace fs = std::filesystem;

namespace {

// A change frame is about a hundred bytes; anything far larger is not one.
constexpr uint32_t kMaxFrame = 64 * 1024;
// A journal may grow to the size of its record, and never needs to be
// rewritten below this.
constexpr uint64_t kMinBound = 64 * 1024;
// The read limit of a journal, as of a record.
constexpr size_t kJournalLimit = size_t{1} << 30;
constexpr std::string_view kJournalRecord = "delivery journal";

std::atomic<uint64_t>& BoundForTesting() {
  static std::atomic<uint64_t> bound{0};
  return bound;
}

Result<std::string> frameOf(platform::Sealer& sealer, const OrderedJson& body) {
  auto sealed = sealJson(sealer, WriteJson(body));
  if (!sealed) {
    return Fail("delivery journal: change not sealed");  // the cause is logged
  }
  if (sealed->size() > kMaxFrame) {
    return Fail("delivery journal: frame too large");
  }
  const auto n = static_cast<uint32_t>(sealed->size());
  std::string out;
  out.reserve(4 + sealed->size());
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return out;
}

// The JSON of the frame at pos, with pos moved past it; nullopt at a frame
// that is torn, too large, does not unseal or does not parse.
std::optional<OrderedJson> nextFrame(platform::Sealer& sealer, std::string_view data, size_t& pos) {
  if (data.size() - pos < 4) {
    return std::nullopt;
  }
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<uint32_t>(static_cast<uint8_t>(data[pos + i])) << (8 * i);
  }
  if (n == 0 || n > kMaxFrame || data.size() - pos - 4 < n) {
    return std::nullopt;
  }
  auto plain = draftCrypt(sealer, AsBytes(data.substr(pos + 4, n)), false);
  if (!plain) {
    return std::nullopt;
  }
  auto parsed =
      ParseJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  zeroBytes(*plain);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  pos += 4 + n;
  return std::move(*parsed);
}

bool decodeChange(const OrderedJson& v, uint64_t& seq, itemChange& c) {
  uint64_t index = 0;
  if (!ReadField(v, "Seq", seq, kJournalRecord) || !ReadField(v, "Index", index, kJournalRecord) ||
      !ReadField(v, "State", c.State, kJournalRecord) ||
      !ReadField(v, "AllowPartial", c.AllowPartial, kJournalRecord) ||
      !ReadField(v, "ExitBytes", c.ExitBytes, kJournalRecord)) {
    return false;
  }
  c.Index = static_cast<size_t>(index);
  return true;
}

// Whether the change moves the item forward, as mark does: "unsent" to
// "pending" or "cancelled", "pending" to "delivered", or only the
// permission to resume taken away. A breakpoint's permission never returns.
bool forward(const deliveryFile& from, const itemChange& to) {
  if (to.AllowPartial && !from.AllowPartial) {
    return false;
  }
  if (to.State == from.State) {
    return true;
  }
  if (from.State == kItemUnsent) {
    return to.State == kItemPending || to.State == kItemCancelled;
  }
  return from.State == kItemPending && to.State == kItemDelivered;
}

// Writes frame at offset of the journal, dropping whatever a torn append
// left after the last whole frame, and flushes it.
Status appendAt(const fs::path& path, uint64_t offset, std::string_view frame) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("open", path, errno));
  }
  auto fail = [&](std::string_view op) -> Status {
    int err = errno;
    ::close(fd);
    return Fail(PathError(op, path, err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fail("stat");
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return fail("open");
  }
  if (static_cast<uint64_t>(st.st_size) != offset &&
      ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
    return fail("truncate");
  }
  recordStep("journal-append");
  for (size_t done = 0; done < frame.size();) {
    ssize_t n =
        ::pwrite(fd, frame.data() + done, frame.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  recordStep("journal-sync");
  if (::fdatasync(fd) != 0) {
    return fail("sync");
  }
  if (::close(fd) != 0) {
    return Fail(PathError("close", path, errno));
  }
  return Ok();
}

// The journal's first frame and change together, put in place whole.
Status beginJournal(const fs::path& dir, const fs::path& path, std::string_view bytes) {
  auto suffix = RandomHex(8);
  if (!suffix) {
    return Fail(suffix.error());
  }
  fs::path tmp = dir / (std::string(kDeliveryTempPrefix) + *suffix);
  return replaceDurably(tmp, path, AsBytes(bytes), true);
}

}  // namespace

itemChange changeOf(const delivery& d, size_t index) {
  const deliveryFile& item = d.Items.at(index);
  return itemChange{.Index = index,
                    .State = item.State,
                    .AllowPartial = item.AllowPartial,
                    .ExitBytes = item.ExitBytes};
}

bool journalTail::full() const {
  const uint64_t testing = BoundForTesting().load();
  const uint64_t bound = testing != 0 ? testing : std::max(kMinBound, RecordBytes);
  return Length >= bound;
}

void journalTail::rebased(std::span<const uint8_t> sealed) {
  auto digest = Sha256(sealed);
  Base = HexEncode(std::span<const uint8_t>(digest.data(), digest.size()));
  RecordBytes = sealed.size();
  Length = 0;
  Seq = 0;
}

fs::path journalPath(const fs::path& dir, const std::string& id) {
  return dir / (id + std::string(kDeliveryJournalSuffix));
}

Result<OrderedJson> readRecordFile(platform::Sealer& sealer, const fs::path& path, size_t limit,
                                   journalTail& tail) {
  auto raw = ReadFile(path, limit);
  if (!raw) {
    return Fail(raw.error());
  }
  auto plain = draftCrypt(sealer, AsBytes(*raw), false);
  if (!plain) {
    return Fail(plain.error());
  }
  auto parsed =
      ParseJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  zeroBytes(*plain);
  if (parsed) {
    tail.rebased(AsBytes(*raw));
  }
  return parsed;
}

journalRead readBatchJournal(platform::Sealer& sealer, const fs::path& dir, delivery& d,
                             journalTail& tail) {
  tail.Length = 0;
  tail.Seq = 0;
  if (!tail.usable()) {
    return journalRead::none;
  }
  auto data = ReadFile(journalPath(dir, d.ID), kJournalLimit);
  if (!data) {
    return data.error().Is(ErrNotExist) ? journalRead::none : journalRead::unreadable;
  }
  size_t pos = 0;
  auto header = nextFrame(sealer, *data, pos);
  if (!header) {
    return journalRead::stale;  // begun whole or not at all: never a torn header
  }
  std::string record;
  std::string base;
  if (!ReadField(*header, "Record", record, kJournalRecord) ||
      !ReadField(*header, "Base", base, kJournalRecord) || record != d.ID || base != tail.Base) {
    return journalRead::stale;  // the record was rewritten after it
  }
  uint64_t length = pos;
  uint64_t seq = 0;
  while (pos < data->size()) {
    auto frame = nextFrame(sealer, *data, pos);
    uint64_t n = 0;
    itemChange c;
    if (!frame || !decodeChange(*frame, n, c) || n != seq + 1 || c.Index >= d.Items.size() ||
        c.ExitBytes < 0 || !forward(d.Items[c.Index], c)) {
      break;  // a torn tail
    }
    deliveryFile& item = d.Items[c.Index];
    item.State = std::move(c.State);
    item.AllowPartial = c.AllowPartial;
    item.ExitBytes = c.ExitBytes;
    seq = n;
    length = pos;
  }
  tail.Length = length;
  tail.Seq = seq;
  return journalRead::applied;
}

Status appendBatchChange(platform::Sealer& sealer, const fs::path& dir, const std::string& id,
                         journalTail& tail, const itemChange& change) {
  return appendBatchChanges(sealer, dir, id, tail, std::span<const itemChange>(&change, 1));
}

Status appendBatchChanges(platform::Sealer& sealer, const fs::path& dir, const std::string& id,
                          journalTail& tail, std::span<const itemChange> changes) {
  if (!tail.usable()) {
    return Fail("delivery journal: no record to follow");
  }
  if (changes.empty()) {
    return Ok();
  }
  // One frame per change, numbered on from the tail, written and flushed
  // as one piece: a torn write keeps the whole frames before the tear.
  std::string frames;
  for (size_t i = 0; i < changes.size(); ++i) {
    const itemChange& change = changes[i];
    OrderedJson body = OrderedJson::object();
    body["Seq"] = tail.Seq + 1 + i;
    body["Index"] = static_cast<uint64_t>(change.Index);
    body["State"] = change.State;
    body["AllowPartial"] = change.AllowPartial;
    body["ExitBytes"] = change.ExitBytes;
    auto frame = frameOf(sealer, body);
    if (!frame) {
      return Fail(frame.error());
    }
    frames += *frame;
  }
  const fs::path path = journalPath(dir, id);
  if (tail.Length == 0) {
    OrderedJson head = OrderedJson::object();
    head["Record"] = id;
    head["Base"] = tail.Base;
    auto first = frameOf(sealer, head);
    if (!first) {
      return Fail(first.error());
    }
    *first += frames;
    if (auto st = beginJournal(dir, path, *first); !st) {
      return st;
    }
    tail.Length = first->size();
  } else {
    if (auto st = appendAt(path, tail.Length, frames); !st) {
      return st;
    }
    tail.Length += frames.size();
  }
  tail.Seq += changes.size();
  return Ok();
}

void dropBatchJournal(const fs::path& dir, const std::string& id) {
  recordStep("journal-drop");
  const fs::path path = journalPath(dir, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Logf("delivery journal: {}", PathError("remove", path, errno).message());
  }
}

void setJournalBoundForTesting(uint64_t bytes) { BoundForTesting() = bytes; }

}  // namespace murvane::app

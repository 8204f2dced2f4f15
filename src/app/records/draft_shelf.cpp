/*
 * Keeps unsent selections as sealed JSON files, one per draft, and rebuilds a selection from such
 * a file on demand. openDraftShelf scans the folder once and indexes the drafts that read, are
 * valid and have not expired; saveAs adds to the index, while cards and discard take entries out
 * along with their files. Index entries carry no content or file identities, so restore reads the
 * sealed file again and checks it against the entry. mu_ guards the index and the file changes
 * that go with it, while hashing and unsealing run outside the lock.
 */
#include "app/records/draft_shelf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/errors.h"
#include "app/messages.h"
#include "app/records/records_codec.h"
#include "config/peer_groups.h"
#include "config/routes.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace murvane::app {

namespace fs = std::filesystem;

// --- JSON ---------------------------------------------------------------

OrderedJson draftCardJson(const draftCard& c) {
  OrderedJson o = OrderedJson::object();
  o["ID"] = c.ID;
  o["Target"] = c.Target;
  o["Summary"] = c.Summary;
  if (!c.DisplayID.empty()) {
    o["DisplayID"] = c.DisplayID;
  }
  o["Expires"] = c.Expires;
  return o;
}

OrderedJson draftFileJson(const draftFile& f) {
  OrderedJson o = OrderedJson::object();
  o["Volume"] = f.Volume;
  o["High"] = f.High;
  o["Low"] = f.Low;
  o["Size"] = f.Size;
  o["Modified"] = f.Modified;
  o["Digest"] = f.Digest;
  return o;
}

OrderedJson sendDraftJson(const sendDraft& d) {
  OrderedJson o = OrderedJson::object();
  if (!d.NoticeID.empty()) {
    o["NoticeID"] = d.NoticeID;
  }
  o["Card"] = draftCardJson(d.Card);
  o["Group"] = d.Group;
  o["Peer"] = d.Peer;
  o["Server"] = d.Server;
  o["Pin"] = d.Pin;
  o["PeerVersion"] = d.PeerVersion;
  o["Disconnected"] = d.Disconnected;
  o["Mask"] = d.Mask;
  o["Content"] = contentJson(d.Content);
  // An empty list is written as null, not as []; decodeSendDraft reads null, a missing key and []
  // alike as no files.
  if (d.Files.empty()) {
    o["Files"] = nullptr;
  } else {
    OrderedJson files = OrderedJson::array();
    for (const auto& f : d.Files) {
      files.push_back(draftFileJson(f));
    }
    o["Files"] = std::move(files);
  }
  return o;
}

namespace {

// Reads into 64 bits first so that a value too large is refused, not wrapped: 4294967296 would
// otherwise become 0. On failure out keeps its old value.
Status ReadUint32(const OrderedJson& v, std::string_view key, uint32_t& out, std::string_view rec) {
  uint64_t wide = out;
  if (auto st = ReadField(v, key, wide, rec); !st) {
    return st;
  }
  if (wide > UINT32_MAX) {
    return Fail(std::string(rec) + "." + std::string(key) + ": out of range");
  }
  out = static_cast<uint32_t>(wide);
  return Ok();
}

Status DecodeCard(const OrderedJson& v, std::string_view where, draftCard& out) {
  // When a null passes RequireObject, the status is a success and out keeps what it had;
  // decodeDraftFile does the same.
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  if (auto st = ReadField(v, "ID", out.ID, where); !st) return st;
  if (auto st = ReadField(v, "Target", out.Target, where); !st) return st;
  if (auto st = ReadField(v, "Summary", out.Summary, where); !st) return st;
  if (auto st = ReadField(v, "DisplayID", out.DisplayID, where); !st) return st;
  return ReadField(v, "Expires", out.Expires, where);
}

}  // namespace

Status decodeDraftFile(const OrderedJson& v, std::string_view where, draftFile& out) {
  if (auto st = RequireObject(v, where); !st || v.is_null()) {
    return st;
  }
  if (auto st = ReadUint32(v, "Volume", out.Volume, where); !st) return st;
  if (auto st = ReadUint32(v, "High", out.High, where); !st) return st;
  if (auto st = ReadUint32(v, "Low", out.Low, where); !st) return st;
  if (auto st = ReadField(v, "Size", out.Size, where); !st) return st;
  if (auto st = ReadField(v, "Modified", out.Modified, where); !st) return st;
  return ReadField(v, "Digest", out.Digest, where);
}

Status decodeSendDraft(const OrderedJson& v, std::string_view where, sendDraft& out) {
  // Unlike the nested card and file records, the draft itself may not be null.
  if (!v.is_object()) {
    return Fail(JsonTypeError(v, where, "object"));
  }
  std::string rec(where);
  if (auto st = ReadField(v, "NoticeID", out.NoticeID, rec); !st) return st;
  if (v.contains("Card")) {
    if (auto st = DecodeCard(v["Card"], rec + ".Card", out.Card); !st) return st;
  }
  if (auto st = ReadField(v, "Group", out.Group, rec); !st) return st;
  if (auto st = ReadField(v, "Peer", out.Peer, rec); !st) return st;
  if (auto st = ReadField(v, "Server", out.Server, rec); !st) return st;
  if (auto st = ReadField(v, "Pin", out.Pin, rec); !st) return st;
  if (auto st = ReadField(v, "PeerVersion", out.PeerVersion, rec); !st) return st;
  if (auto st = ReadField(v, "Disconnected", out.Disconnected, rec); !st) return st;
  if (auto st = ReadField(v, "Mask", out.Mask, rec); !st) return st;
  if (v.contains("Content")) {
    if (auto st = decodeContent(v["Content"], rec + ".Content", out.Content); !st) return st;
  }
  // out may be reused by the caller, so old entries must go before new ones are appended.
  out.Files.clear();
  if (v.contains("Files") && !v["Files"].is_null()) {
    const auto& files = v["Files"];
    if (!files.is_array()) {
      return Fail(JsonTypeError(files, rec + ".Files", "array"));
    }
    for (const auto& f : files) {
      draftFile one;
      if (auto st = decodeDraftFile(f, rec + ".Files", one); !st) return st;
      out.Files.push_back(std::move(one));
    }
  }
  return Ok();
}

// --- validity -------------------------------------------------------------

bool sendDraft::valid(const config::Config& s) const {
  // The values stored at saving are compared with ones worked out from s now, so a changed group,
  // server, peer version or connection setting ends the draft, even if the new settings would
  // allow more.
  if (s.Token.empty() || Group != config::WindowsGroupKey(s)) {
    return false;
  }
  if (Peer.empty() || Peer == s.DeviceID) {
    return false;
  }
  if (s.Hidden(Peer) || config::WindowsRemoved(s, Peer)) {
    return false;
  }
  if (PeerVersion != config::WindowsPeerVersion(s, Peer) || Server != s.ServerURL) {
    return false;
  }
  auto route = s.Routes.find(Peer);
  // A peer without a route is compared as a default Route; saveAs stores an empty Pin in that
  // case.
  config::Route r = route != s.Routes.end() ? route->second : config::Route{};
  if (Disconnected != s.Disconnect || r.Conflict != 0 || r.Fingerprint != Pin) {
    return false;
  }
  // A mask of 0 is refused even when both sides agree on it.
  return Mask != 0 && Mask == config::Allowed(s, Peer);
}

// --- file identity -------------------------------------------------------

namespace {

std::function<void(const std::string&)>& IdentityHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

bool SameAsApproved(const struct stat& st, const clipboard::FileStatus& approved) {
  // Whole nanoseconds are compared, 5 s and 7 ns giving 5000000007, so a rewrite within the same
  // second still shows where the file system records such times.
  const int64_t mtime =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return S_ISREG(st.st_mode) && st.st_dev == approved.device && st.st_ino == approved.inode &&
         static_cast<uint64_t>(st.st_size) == approved.size &&
         mtime == UnixNanos(approved.mod_time);
}

}  // namespace

void setDraftIdentityHookForTesting(std::function<void(const std::string&)> hook) {
  IdentityHook() = std::move(hook);
}

Result<draftFile> draftIdentity(const std::string& path, const clipboard::FileStatus& approved) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_NONBLOCK keeps
  // a FIFO without a writer from blocking the open; the regular-file check then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return Fail(errSourceChanged);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !SameAsApproved(before, approved)) {
    return Fail(errSourceChanged);
  }
  if (IdentityHook()) {
    IdentityHook()(path);
  }
  Sha256Hasher hasher;
  std::vector<uint8_t> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Fail(errSourceChanged);
    }
    if (n == 0) {
      break;
    }
    hasher.Update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  struct stat after {};
  // The byte count catches a file that grew or shrank during the reads, and the second fstat on
  // the same descriptor catches a changed size or time. Without them the digest could mix old and
  // new content.
  if (static_cast<uint64_t>(total) != approved.size || ::fstat(fd, &after) != 0 ||
      !SameAsApproved(after, approved)) {
    return Fail(errSourceChanged);
  }
  const auto dev = static_cast<uint64_t>(before.st_dev);
  const auto ino = static_cast<uint64_t>(before.st_ino);
  draftFile f;
  // Both halves of the device number are folded by XOR: 0x0000000100000002 gives 1 ^ 2 = 3. The
  // inode is split without loss: 0x100000005 gives High 1 and Low 5.
  f.Volume = static_cast<uint32_t>(dev >> 32) ^ static_cast<uint32_t>(dev);
  f.High = static_cast<uint32_t>(ino >> 32);
  f.Low = static_cast<uint32_t>(ino);
  f.Size = total;
  f.Modified = UnixNanos(approved.mod_time);
  f.Digest = HexEncode(hasher.Finish());
  return f;
}

// --- the shelf -------------------------------------------------------------

namespace {

// "<32 hex>" + suffix, giving the stem.
std::optional<std::string> DraftStem(const std::string& name, std::string_view suffix) {
  // The exact length keeps the two kinds of file apart: a draft's name has 32 + 6 = 38 characters,
  // a temporary one 32 + 10 = 42. Anything else in the folder gives no stem.
  if (name.size() != 32 + suffix.size() || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string stem = name.substr(0, 32);
  for (char c : stem) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return std::nullopt;
    }
  }
  return stem;
}

// valid() and expired() read neither of the dropped fields, so an entry can still be checked
// without opening its file.
sendDraft IndexEntry(sendDraft d) {
  d.Content = {};
  d.Files.clear();
  return d;
}

std::string TargetFor(const std::string& target, const std::string& peer) {
  if (!target.empty()) {
    return target;
  }
  // Falls back to the last six characters of the peer: with 12 characters the loop skips 6. It
  // steps by decoded width, so a multi-byte character is never cut in half.
  size_t runes = RuneCount(peer);
  std::string_view tail = peer;
  if (runes > 6) {
    size_t pos = 0;
    for (size_t skip = runes - 6; skip > 0; --skip) {
      pos += DecodeRune(peer, pos).width;
    }
    tail = std::string_view(peer).substr(pos);
  }
  return std::string(messages::kDraftTargetPrefix) + std::string(tail);
}

}  // namespace

draftShelf::draftShelf(fs::path dir, platform::Sealer& sealer, Clock& clock)
    : dir_(std::move(dir)), sealer_(sealer), clock_(clock) {}

fs::path draftShelf::path(const std::string& id) const {
  return dir_ / (id + std::string(kDraftSuffix));
}

// The second named by Expires already counts as expired: with Expires 1000 the draft is usable
// through 999.
bool draftShelf::expired(const sendDraft& d) const {
  return UnixSeconds(clock_.Now()) >= d.Card.Expires;
}

Result<sendDraft> draftShelf::read(const std::string& id) {
  auto plain = readSealedFile(sealer_, path(id), 1u << 30);
  if (!plain) {
    // errDraftSave when it does not unseal, else the error of the read.
    return Fail(plain.error());
  }
  auto parsed =
      ParseJson(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The unsealed bytes hold the draft's content, so they are wiped straight after parsing, before
  // the checks that can return early.
  zeroBytes(*plain);
  sendDraft d;
  // The id inside the record must match the file name, so a draft file copied or renamed to
  // another id is refused. errRecordExpired also tells mayDrop that the fault lies in the record
  // and not in the key or the read.
  if (!parsed || !decodeSendDraft(*parsed, "draft", d) || d.Card.ID != id) {
    return Fail(errRecordExpired);
  }
  return d;
}

namespace {

// Whether the seal key opens at all: a round trip of a few bytes. Until it
// does, a draft that does not unseal says nothing about the draft.
bool sealKeyOpens(platform::Sealer& sealer) {
  static constexpr std::string_view kProbe = "draft shelf key check";
  auto sealed = sealer.draftCrypt(AsBytes(kProbe), true);
  if (!sealed) {
    return false;
  }
  auto back = sealer.draftCrypt(*sealed, false);
  if (!back) {
    return false;
  }
  const bool same =
      std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) == kProbe;
  zeroBytes(*back);
  return same;
}

}  // namespace

std::unique_ptr<draftShelf> openDraftShelf(const fs::path& dir, const config::Config& settings,
                                           platform::Sealer& sealer, Clock& clock) {
  auto shelf = std::make_unique<draftShelf>(dir, sealer, clock);
  // Empty until the first draft needs the answer; the key is then tried once for the whole scan.
  std::optional<bool> keyOpens;
  size_t kept = 0;
  // A draft that does not read goes only once it has been unreadable for a
  // day and the fault is its own: it decoded badly, or it does not unseal
  // while the key itself opens. A read error or a key that does not open
  // (a key file unreadable for a moment makes every draft unreadable at
  // once) keeps it for a later start.
  auto mayDrop = [&](const fs::path& file, const Error& err) {
    struct stat st {};
    // lstat takes the entry's own time and not that of a link's target. A file that cannot be
    // examined stays.
    if (::lstat(file.c_str(), &st) != 0) {
      return false;
    }
    WallTime modified{std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    // Comes before the look at the error: a file 23 hours old stays whatever is wrong with it.
    if (clock.Now() - modified < kDraftUnreadableGrace) {
      return false;
    }
    if (err.Is(errRecordExpired)) {
      return true;
    }
    if (!err.Is(errDraftSave)) {
      ++kept;
      return false;
    }
    if (!keyOpens) {
      keyOpens = sealKeyOpens(sealer);
    }
    if (!*keyOpens) {
      ++kept;
    }
    return *keyOpens;
  };
  (void)scanRecordFolder(dir, [&](const fs::path& file) {
    std::string name = file.filename().string();
    // A temporary file is left when a save ended before its rename. This shelf has not been handed
    // out yet, so none of its own saves can be using it.
    if (DraftStem(name, kDraftTempSuffix)) {
      ::unlink(file.c_str());
      return;
    }
    auto stem = DraftStem(name, kDraftSuffix);
    if (!stem) {
      return;
    }
    auto d = shelf->read(*stem);
    if (!d) {
      if (mayDrop(file, d.error())) {
        ::unlink(file.c_str());
      }
      return;
    }
    // These drafts did read, so the day of grace does not apply and they go at once.
    if (!d->valid(settings) || shelf->expired(*d)) {
      ::unlink(file.c_str());
      return;
    }
    // Copied before the move: the right side of the assignment is evaluated first, so d->Card.ID
    // as the key would be read after it was moved from.
    std::string id = d->Card.ID;
    shelf->index_[id] = IndexEntry(std::move(*d));
  });
  if (kept > 0) {
    Logf("draft: kept {} unreadable drafts until the seal key and the files read again", kept);
  }
  return shelf;
}

Status draftShelf::saveAs(const draftSource& sel, const std::function<config::Config()>& current,
                          std::string* id_out) {
  // 16 random bytes give the 32 hex digits that DraftStem looks for at the next start.
  auto id = RandomHex(16);
  if (!id) {
    return Fail(errDraftSave);
  }
  WallTime expires = sel.expires ? *sel.expires : clock_.Now() + kDraftDefaultLife;

  sendDraft d;
  d.NoticeID = sel.noticeKey;
  d.Card.ID = *id;
  d.Card.Target = TargetFor(sel.offerTarget, sel.peer);
  d.Card.Summary = sel.summary;
  d.Card.DisplayID = sel.displayID;
  d.Card.Expires = UnixSeconds(expires);
  // The scope comes from the settings that authorised the selection, not from the current ones;
  // the check under the lock below compares the two.
  d.Group = config::WindowsGroupKey(sel.auth);
  d.Peer = sel.peer;
  d.Server = sel.auth.ServerURL;
  auto route = sel.auth.Routes.find(sel.peer);
  d.Pin = route != sel.auth.Routes.end() ? route->second.Fingerprint : "";
  d.PeerVersion = config::WindowsPeerVersion(sel.auth, sel.peer);
  d.Disconnected = sel.auth.Disconnect;
  d.Mask = config::Allowed(sel.auth, sel.peer);
  d.Content = sel.content;

  for (size_t i = 0; i < d.Content.Files.size(); ++i) {
    // Each path needs its own approval, so a shorter approved list fails the save before the
    // missing entry is read.
    if (i >= sel.approved.size()) {
      return Fail(errSourceChanged);
    }
    auto f = draftIdentity(d.Content.Files[i], sel.approved[i]);
    if (!f) {
      return Fail(f.error());
    }
    d.Files.push_back(std::move(*f));
  }

  auto sealed = sealJson(sealer_, WriteJson(sendDraftJson(d)));
  if (!sealed) {
    return Fail(errDraftSave);
  }
  if (auto st = MkdirAll(dir_, 0700); !st) {
    Logf("draft: {}", st.error().message());
    return Fail(errDraftSave);
  }
  // In the same folder as the final name, so that the rename stays on one file system and a
  // half-written draft never bears the .draft suffix.
  fs::path tmp = dir_ / (*id + std::string(kDraftTempSuffix));
  if (auto st = writeTempDurably(tmp, *sealed, 0600, false); !st) {
    Logf("draft: {}", st.error().message());
    return Fail(errDraftSave);
  }
  // Removes the temporary file on every return from here on. After a successful rename that name
  // is gone and the unlink does nothing.
  struct TempGuard {
    fs::path tmp;
    ~TempGuard() { ::unlink(tmp.c_str()); }
  } guard{tmp};

  std::lock_guard lock(mu_);
  // Hashing and writing may have taken long, so the settings are read anew and the draft is
  // checked again before it appears. current() runs with mu_ held and must not call back into the
  // shelf, which would deadlock.
  config::Config now = current();
  if ((sel.valid && !sel.valid(now)) || !d.valid(now) || expired(d)) {
    return Fail(errRecordExpired);
  }
  if (auto st = renameDurably(tmp, path(*id)); !st) {
    Logf("draft: {}", st.error().message());
    ::unlink(path(*id).c_str());  // a fresh name: nothing else can be there
    return Fail(errDraftSave);
  }
  // Indexed only once the file is in place, so a failed save leaves no entry behind.
  index_[*id] = IndexEntry(std::move(d));
  if (id_out != nullptr) {
    *id_out = *id;
  }
  return Ok();
}

std::vector<draftCard> draftShelf::cards(const config::Config& settings) {
  std::lock_guard lock(mu_);
  std::vector<draftCard> out;
  for (auto it = index_.begin(); it != index_.end();) {
    if (!it->second.valid(settings) || expired(it->second)) {
      // The entry goes only when its file is gone, whether removed now or missing already;
      // otherwise the file would stay with nothing left to retry it before the next start.
      if (::unlink(path(it->first).c_str()) == 0 || errno == ENOENT) {
        it = index_.erase(it);
      } else {
        ++it;  // tried again at the next listing
      }
      continue;
    }
    out.push_back(it->second.Card);
    ++it;
  }
  // The draft that expires first comes first, and the id breaks ties so that the order stays the
  // same between listings.
  std::sort(out.begin(), out.end(), [](const draftCard& a, const draftCard& b) {
    return a.Expires != b.Expires ? a.Expires < b.Expires : a.ID < b.ID;
  });
  return out;
}

Result<restoredDraft> draftShelf::restore(const std::string& id, const config::Config& settings) {
  sendDraft entry;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) {
      return Fail(errRecordExpired);
    }
    // Copied so that unsealing and hashing can run without the lock. A discard may remove the file
    // meanwhile; the read then fails and the caller gets errRecordExpired.
    entry = it->second;
  }
  if (!entry.valid(settings) || expired(entry)) {
    return Fail(errRecordExpired);
  }
  auto file = read(id);
  // The file is checked again because it could have been replaced since it was indexed: it must be
  // valid itself and carry the same card and peer.
  if (!file || !file->valid(settings) || file->Card != entry.Card || file->Peer != entry.Peer) {
    return Fail(errRecordExpired);
  }
  restoredDraft r;
  r.noticeID = file->NoticeID;
  r.peer = file->Peer;
  r.auth = settings;
  r.content = file->Content;
  r.expires = WallTime(std::chrono::seconds(file->Card.Expires));
  r.draftID = id;
  r.displayID = file->Card.DisplayID.empty() ? "draft_" + id : file->Card.DisplayID;
  const auto& kind = file->Content.Kind;
  if (kind == "text" || kind == "image") {
    // The 15 seconds start when the result is ready. For files they are set after hashing, so
    // large files do not use them up.
    r.deadline = clock_.Now() + kRestoreDeadline;
    return r;
  }
  if (kind != "files") {
    return Fail(errRecordExpired);
  }
  // The loop below uses one index for both lists, so their lengths must agree.
  if (file->Content.Files.size() != file->Files.size()) {
    return Fail(errSourceChanged);
  }
  // A fresh approval only ties the path to the file found now. The comparison with the stored
  // identity shows that it is still the saved file; one rewritten with the same bytes fails as
  // well if its modification time differs. One mismatch refuses the whole draft.
  auto approved = clipboard::ApproveFiles(file->Content.Files);
  if (!approved) {
    return Fail(errSourceChanged);
  }
  for (size_t i = 0; i < file->Files.size(); ++i) {
    auto f = draftIdentity(file->Content.Files[i], (*approved)[i]);
    if (!f || !(*f == file->Files[i])) {
      return Fail(errSourceChanged);
    }
  }
  r.approved = std::move(*approved);
  r.deadline = clock_.Now() + kRestoreDeadline;
  return r;
}

Status draftShelf::discard(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) {
    return Fail(errRecordExpired);
  }
  // A file already missing counts as discarded. After any other failure the entry stays, so the
  // discard can be tried again.
  if (::unlink(path(id).c_str()) != 0 && errno != ENOENT) {
    return Fail(std::string(messages::kDraftRemoveFailed));
  }
  index_.erase(it);
  return Ok();
}

// Tells only whether the index has the id: a draft that has expired since counts until cards or
// discard takes it out.
bool draftShelf::holds(const std::string& id) {
  std::lock_guard lock(mu_);
  return index_.contains(id);
}

// Returns a copy of the index entry, so Content and Files are empty; restore is the way to get
// them. If several drafts match, the one with the smallest id is returned, as the map is ordered
// by id.
std::optional<sendDraft> draftShelf::forNotice(const std::string& noticeID, const std::string& peer,
                                               const config::Config& settings) {
  std::lock_guard lock(mu_);
  for (const auto& [id, d] : index_) {
    if (d.NoticeID == noticeID && d.Peer == peer && d.valid(settings) && !expired(d)) {
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace murvane::app

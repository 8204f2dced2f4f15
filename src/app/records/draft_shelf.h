// The draft shelf: send selections that were not sent, kept sealed in the
// "unsent" folder so that they outlive the process.
//
// Each draft is one file "<32 hex>.draft" holding the sealed JSON of the
// whole record. The shelf keeps an in-memory index of the valid drafts
// (without their content), deletes the ones the settings no longer allow,
// and rebuilds a send request from a draft on demand.
//
//   auto shelf = openDraftShelf(app_dir / "unsent", store.Network(), sealer);
//   std::string id;
//   if (auto st = shelf->saveAs(source, [&] { return store.Network(); }, &id); !st) ...
//   auto cards = shelf->cards(store.Network());
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/file_approval.h"
#include "clipboard/win_clipboard.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/sealer.h"

namespace murvane::app {

inline constexpr std::string_view kDraftsFolder = "unsent";
inline constexpr std::string_view kDraftSuffix = ".draft";
inline constexpr std::string_view kDraftTempSuffix = ".draft.tmp";
inline constexpr Duration kDraftDefaultLife = std::chrono::hours(24);
inline constexpr Duration kDraftUnreadableGrace = std::chrono::hours(24);
inline constexpr Duration kRestoreDeadline = std::chrono::seconds(15);

struct draftCard {
  std::string ID;
  std::string Target;
  std::string Summary;
  std::string DisplayID;  // omitted when empty
  int64_t Expires = 0;    // Unix seconds
  friend bool operator==(const draftCard&, const draftCard&) = default;
};

// The identity of one source file when it was approved.
struct draftFile {
  uint32_t Volume = 0;  // the device number folded to 32 bits
  uint32_t High = 0;    // the inode's high half
  uint32_t Low = 0;     // the inode's low half
  int64_t Size = 0;
  int64_t Modified = 0;  // Unix nanoseconds
  std::string Digest;    // SHA-256, lower-case hex
  friend bool operator==(const draftFile&, const draftFile&) = default;
};

struct sendDraft {
  std::string NoticeID;  // omitted when empty
  draftCard Card;
  std::string Group;
  std::string Peer;
  std::string Server;
  std::string Pin;
  uint64_t PeerVersion = 0;
  bool Disconnected = false;
  int64_t Mask = 0;
  clipboard::Content Content;
  std::vector<draftFile> Files;

  // Whether the settings still allow the draft (also the scope rule of the
  // delivery records).
  [[nodiscard]] bool valid(const config::Config& s) const;
};

[[nodiscard]] OrderedJson draftCardJson(const draftCard& c);
[[nodiscard]] OrderedJson draftFileJson(const draftFile& f);
[[nodiscard]] OrderedJson sendDraftJson(const sendDraft& d);
[[nodiscard]] Status decodeDraftFile(const OrderedJson& v, std::string_view where, draftFile& out);
[[nodiscard]] Status decodeSendDraft(const OrderedJson& v, std::string_view where, sendDraft& out);

// Opens path without following links, checks that it is still the approved
// regular file (same device, inode, size and modification time), hashes it
// through the open descriptor and checks again; errSourceChanged otherwise.
[[nodiscard]] Result<draftFile> draftIdentity(const std::string& path,
                                              const clipboard::FileStatus& approved);
// Runs after the first check and before hashing (tests that change the file
// in that window); nullptr removes it.
void setDraftIdentityHookForTesting(std::function<void(const std::string& path)> hook);

// What saveAs reads of a send selection.
struct draftSource {
  std::string noticeKey;  // key of the selection's notice; empty when none
  config::Config auth;    // the settings that authorised it
  std::string peer;
  clipboard::Content content;
  std::vector<clipboard::FileStatus> approved;  // one per path of content.Files
  std::optional<WallTime> expires;              // absent: 24 h from now
  std::string displayID;
  std::string offerTarget;  // the published channel offer's target label
  std::string summary;      // the selection's summary
  // The selection's own validity under newer settings.
  std::function<bool(const config::Config&)> valid;
};

// What restore hands back to rebuild a send selection.
struct restoredDraft {
  std::string noticeID;
  std::string peer;
  config::Config auth;
  clipboard::Content content;
  std::vector<clipboard::FileStatus> approved;
  WallTime expires;
  std::string draftID;
  std::string displayID;
  WallTime deadline;
};

class draftShelf {
 public:
  draftShelf(std::filesystem::path dir, platform::Sealer& sealer, Clock& clock);
  draftShelf(const draftShelf&) = delete;
  draftShelf& operator=(const draftShelf&) = delete;

  [[nodiscard]] Status saveAs(const draftSource& selection,
                              const std::function<config::Config()>& current, std::string* id);
  [[nodiscard]] std::vector<draftCard> cards(const config::Config& settings);
  [[nodiscard]] Result<restoredDraft> restore(const std::string& id,
                                              const config::Config& settings);
  [[nodiscard]] Status discard(const std::string& id);

  // Read access for the delivery shelf and notice activation.
  [[nodiscard]] bool holds(const std::string& id);
  // The valid, unexpired draft of this notice key and peer, if any.
  [[nodiscard]] std::optional<sendDraft> forNotice(const std::string& noticeID,
                                                   const std::string& peer,
                                                   const config::Config& settings);

  [[nodiscard]] std::filesystem::path path(const std::string& id) const;
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  friend std::unique_ptr<draftShelf> openDraftShelf(const std::filesystem::path&,
                                                    const config::Config&, platform::Sealer&,
                                                    Clock&);
  [[nodiscard]] Result<sendDraft> read(const std::string& id);
  [[nodiscard]] bool expired(const sendDraft& d) const;

  std::filesystem::path dir_;
  platform::Sealer& sealer_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, sendDraft> index_;
};

// Never fails: a folder that cannot be listed gives an empty shelf.
[[nodiscard]] std::unique_ptr<draftShelf> openDraftShelf(const std::filesystem::path& dir,
                                                         const config::Config& settings,
                                                         platform::Sealer& sealer,
                                                         Clock& clock = SystemClock());

}  // namespace murvane::app

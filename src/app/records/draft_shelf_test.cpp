/*
 * Exercises the shelf of sealed, unsent drafts against a real folder, a movable test clock and a
 * sealer that can be told to fail. Tests build a source with Files() or Text(), store it through
 * Save(), and then check both what the shelf reports and which files exist on disk. Opening
 * another shelf on the same folder plays the part of a restart, so what it knows must have come
 * from the stored drafts. The last test leaves the shelf aside and checks the file identity that
 * tells a changed source from the approved one.
 */
#include "app/records/draft_shelf.h"

#include <sys/stat.h>
#include <sys/time.h>

#include "app/errors.h"
#include "app/records/records_test_util.h"
#include "core/crypto.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

class DraftShelfTest : public RecordsTest {
 protected:
  fs::path Dir() { return app_ / "unsent"; }
  // Reads the settings, sealer and clock as they are at the call, so a test that swaps sealer_ or
  // advances clock_ must do so before opening.
  std::unique_ptr<draftShelf> Open(const config::Config& s) {
    return openDraftShelf(Dir(), s, *sealer_, clock_);
  }
  fs::path Source(const std::string& name, const std::string& data) {
    fs::create_directories(root_ / "src");
    Write(root_ / "src" / name, data);
    return root_ / "src" / name;
  }
  // The paths must exist and be approvable, because the approval result is dereferenced unchecked.
  // No expiry is set, so the shelf's default lifetime applies, and the summary is fixed whatever
  // the number of paths.
  draftSource Files(const std::vector<fs::path>& paths) {
    draftSource s;
    s.auth = Paired();
    s.peer = kPeer;
    s.content.Kind = "files";
    for (const auto& p : paths) s.content.Files.push_back(p.string());
    s.approved = *clipboard::ApproveFiles(s.content.Files);
    s.summary = "1 个文件 · a.txt";
    s.displayID = "disp-1";
    s.valid = [](const config::Config&) { return true; };
    return s;
  }
  // Leaves displayID and expires unset: restoring then has to make up a display ID, and the
  // default lifetime applies unless the test sets one.
  draftSource Text(const std::string& text) {
    draftSource s;
    s.auth = Paired();
    s.peer = kPeer;
    s.content.Kind = "text";
    s.content.Text = text;
    s.summary = "剪贴板文本";
    s.valid = [](const config::Config&) { return true; };
    return s;
  }
  // The shelf gets the current settings through a callback, not as a value. Passing a now that
  // differs from s.auth therefore simulates settings that changed after the source was prepared. A
  // null id is accepted when the test does not need it.
  Status Save(draftShelf& shelf, const draftSource& s, std::string* id,
              const config::Config& now = Paired()) {
    return shelf.saveAs(
        s, [now] { return now; }, id);
  }
};

TEST_F(DraftShelfTest, AFileDraftIsSealedAndRestored) {
  auto shelf = Open(Paired());
  fs::path a = Source("a.txt", "secret file body");
  std::string id;
  ASSERT_TRUE(Save(*shelf, Files({a}), &id));
  EXPECT_TRUE(IsLowerHex(id, 32));
  fs::path file = Dir() / (id + ".draft");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Count(Dir()), 1u);  // no .tmp left
  std::string raw = Read(file);
  // Neither a JSON field name nor the source path may be readable in the stored bytes.
  EXPECT_EQ(raw.find("Kind"), std::string::npos);
  EXPECT_EQ(raw.find(a.string()), std::string::npos);

  auto cards = shelf->cards(Paired());
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].ID, id);
  EXPECT_EQ(cards[0].Target, "设备 · 456789");
  // Files() gave no expiry, so the card ends 24 * 3600 = 86400 seconds after the unmoved test
  // clock.
  EXPECT_EQ(cards[0].Expires, UnixSeconds(clock_.Now()) + 24 * 3600);

  // After a restart.
  auto again = Open(Paired());
  auto r = again->restore(id, Paired());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content.Files, std::vector<std::string>{a.string()});
  EXPECT_EQ(r->displayID, "disp-1");
  EXPECT_EQ(r->draftID, id);
  // The restored draft gets a fresh deadline of 15 seconds, separate from the 24 hours the card
  // lives.
  EXPECT_EQ(r->deadline, clock_.Now() + std::chrono::seconds(15));
  ASSERT_EQ(r->approved.size(), 1u);

  // Touched: same content, a new modification time.
  struct timeval tv[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // Only the timestamps move, so the refusal below cannot come from a different size or digest.
  ASSERT_EQ(::utimes(a.c_str(), tv), 0);
  auto touched = again->restore(id, Paired());
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().message(), "源文件已更改或无法读取，整批未发送，请重新选择");
  EXPECT_TRUE(again->holds(id));  // the draft stays on the shelf

  ASSERT_TRUE(again->discard(id));
  EXPECT_FALSE(fs::exists(file));
  // The first discard removed both file and index entry, so a repeat reports the draft as expired
  // instead of succeeding.
  EXPECT_TRUE(again->discard(id).error().Is(errRecordExpired));
}

TEST_F(DraftShelfTest, SettingsThatChangeBeforeTheLockLeaveNoFile) {
  auto shelf = Open(Paired());
  config::Config changed = Paired();
  changed.Token = "other";
  // The source was prepared under Paired(), but the callback answers with another token.
  auto st = Save(*shelf, Text("hi"), nullptr, changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errRecordExpired));
  auto refused = Text("hi");
  // Here the settings match and the source's own check refuses, which must give the same error.
  refused.valid = [](const config::Config&) { return false; };
  EXPECT_TRUE(Save(*shelf, refused, nullptr).error().Is(errRecordExpired));
  auto past = Text("hi");
  // One second before the clock's present is already too late to save.
  past.expires = clock_.Now() - std::chrono::seconds(1);
  EXPECT_TRUE(Save(*shelf, past, nullptr).error().Is(errRecordExpired));
  EXPECT_EQ(Count(Dir()), 0u);
  EXPECT_TRUE(shelf->cards(Paired()).empty());
}

// Each block breaks a different step of saving: sealing, using the folder, and drawing random
// bytes. All must surface as the same draft-save error.
TEST_F(DraftShelfTest, SaveFailuresAreDraftSaveErrorsAndLeaveNothing) {
  {
    sealer_->failSeal = true;
    auto shelf = Open(Paired());
    auto st = Save(*shelf, Text("hi"), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "未发送，无法保存本机待发副本，请重新选择");
    // The later blocks reuse this sealer, so the switch must go back or they would fail for the
    // wrong reason.
    sealer_->failSeal = false;
  }
  {
    // A regular file occupies the folder's path, so no draft can be created below it. It is
    // removed again so that the next block fails only through its random source.
    Write(Dir(), "a file in the folder's place");
    auto shelf = Open(Paired());
    EXPECT_TRUE(Save(*shelf, Text("hi"), nullptr).error().Is(errDraftSave));
    fs::remove(Dir());
  }
  {
    SetRandomSourceForTesting([](std::span<uint8_t>) -> Status { return Fail("no entropy"); });
    auto shelf = Open(Paired());
    auto st = Save(*shelf, Text("hi"), nullptr);
    // The override is not tied to the shelf object, so it is undone straight after the save,
    // before anything else can draw random bytes.
    SetRandomSourceForTesting(nullptr);
    EXPECT_TRUE(st.error().Is(errDraftSave));
  }
  // A missing folder is as good as an empty one; testing existence first keeps Count() off a path
  // that is not there.
  EXPECT_FALSE(fs::exists(Dir()) && Count(Dir()) > 0);
}

// Each case alters one setting between saving and listing. Even settings of the peer or its route,
// not just the token, make a stored draft invalid.
TEST_F(DraftShelfTest, AnySettingsChangeDropsTheDraftAtTheNextListing) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
  };
  const Case cases[] = {
      {"token cleared", [](config::Config& c) { c.Token.clear(); }},
      {"token changed", [](config::Config& c) { c.Token = "new"; }},
      {"device id", [](config::Config& c) { c.DeviceID = "pc-2"; }},
      {"server url", [](config::Config& c) { c.ServerURL = "https://other.example"; }},
      {"disconnect", [](config::Config& c) { c.Disconnect = true; }},
      {"hidden", [](config::Config& c) { c.HiddenDeviceIDs = {kPeer}; }},
      {"removed", [](config::Config& c) { c.WindowsPeers[kPeer].Removed = true; }},
      {"peer version", [](config::Config& c) { c.WindowsPeers[kPeer].Version = 4; }},
      {"conflict", [](config::Config& c) { c.Routes[kPeer].Conflict = 1; }},
      {"fingerprint", [](config::Config& c) { c.Routes[kPeer].Fingerprint = "EF"; }},
      {"mask", [](config::Config& c) { c.Routes[kPeer].Mask = 5; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shelf = Open(Paired());
    std::string id;
    ASSERT_TRUE(Save(*shelf, Text("hi"), &id));
    // Listing with unchanged settings first proves the draft was there. The count of one also
    // relies on the previous round having dropped its own draft, since the folder is shared.
    ASSERT_EQ(shelf->cards(Paired()).size(), 1u);
    config::Config next = Paired();
    c.change(next);
    // Listing is not a pure read: with changed settings it also deletes the draft's file, as the
    // next check shows.
    EXPECT_TRUE(shelf->cards(next).empty());
    EXPECT_FALSE(fs::exists(Dir() / (id + ".draft")));
  }
}

TEST_F(DraftShelfTest, OpeningSortsOutTheFolder) {
  std::string good, expiring;
  {
    auto shelf = Open(Paired());
    ASSERT_TRUE(Save(*shelf, Text("a"), &good));
    auto soon = Text("b");
    soon.expires = clock_.Now() + std::chrono::hours(1);
    ASSERT_TRUE(Save(*shelf, soon, &expiring));
  }
  const std::string hex(32, 'a');
  Write(Dir() / (hex + ".draft.tmp"), "left over");
  Write(Dir() / (std::string(32, 'b') + ".draft"), "not sealed");
  // A draft whose card ID differs from its file name.
  fs::copy_file(Dir() / (good + ".draft"), Dir() / (std::string(32, 'c') + ".draft"));
  Write(Dir() / "notes.txt", "foreign");
  // A directory that carries a valid draft name must be neither indexed nor removed.
  fs::create_directory(Dir() / (std::string(32, 'd') + ".draft"));
  // Written "now" on the test's clock.
  for (char c : {'b', 'c'}) {
    const time_t now = static_cast<time_t>(UnixSeconds(clock_.Now()));
    struct timeval tv[2] = {{now, 0}, {now, 0}};
    ASSERT_EQ(::utimes((Dir() / (std::string(32, c) + ".draft")).c_str(), tv), 0);
  }

  // Two hours pass: the draft with a one-hour expiry goes, while the unreadable ones, aged 2 h by
  // modification time, are kept.
  clock_.Advance(std::chrono::hours(2));  // "expiring" is past its expiry
  auto shelf = Open(Paired());
  EXPECT_FALSE(fs::exists(Dir() / (hex + ".draft.tmp")));
  EXPECT_FALSE(fs::exists(Dir() / (expiring + ".draft")));
  EXPECT_TRUE(fs::exists(Dir() / (std::string(32, 'b') + ".draft")));  // younger than 24 h
  EXPECT_TRUE(fs::exists(Dir() / (std::string(32, 'c') + ".draft")));
  EXPECT_TRUE(fs::exists(Dir() / "notes.txt"));
  EXPECT_TRUE(shelf->holds(good));
  // The copied file stays on disk but is not indexed, because the card inside names another ID.
  EXPECT_FALSE(shelf->holds(std::string(32, 'c')));

  // The total is now 2 + 24 = 26 hours, beyond the 24-hour grace of unreadable drafts.
  clock_.Advance(std::chrono::hours(24));
  shelf = Open(Paired());
  EXPECT_FALSE(fs::exists(Dir() / (std::string(32, 'b') + ".draft")));
  EXPECT_FALSE(fs::exists(Dir() / (std::string(32, 'c') + ".draft")));
  EXPECT_TRUE(fs::exists(Dir() / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(Dir() / (std::string(32, 'd') + ".draft")));
  // "good" expired too by now (24 h default).
  EXPECT_FALSE(shelf->holds(good));
}

// A draft is dropped for being unreadable only when the key itself opens
// and the draft still does not: while the key file is unusable, or the
// unseal fails for every record, the drafts stay for a later start.
TEST_F(DraftShelfTest, DraftsOutliveASealKeyThatDoesNotOpen) {
  std::vector<std::string> ids(2);
  {
    auto shelf = Open(Paired());
    for (size_t i = 0; i < ids.size(); ++i) {
      auto s = Text("kept " + std::to_string(i));
      // With 72 hours to live, the drafts are still valid after the 25-hour jump, so expiry cannot
      // explain a missing file.
      s.expires = clock_.Now() + std::chrono::hours(72);
      ASSERT_TRUE(Save(*shelf, s, &ids[i]));
    }
  }
  for (const auto& id : ids) {
    const time_t now = static_cast<time_t>(UnixSeconds(clock_.Now()));
    struct timeval tv[2] = {{now, 0}, {now, 0}};
    ASSERT_EQ(::utimes((Dir() / (id + ".draft")).c_str(), tv), 0);
  }
  clock_.Advance(std::chrono::hours(25));  // past the grace of unreadable drafts
  const fs::path key = app_ / "seal.key";
  // Kept so that the real key can be put back after each case; without it the drafts could not be
  // opened again.
  const std::string keyBytes = Read(key);
  ASSERT_EQ(keyBytes.size(), 32u);

  struct Case {
    const char* name;
    std::function<void()> breakKey;
  };
  const Case cases[] = {
      {"key file unusable", [&] { Write(key, "short"); }},
      {"every unseal fails", [&] { sealer_->failUnseal = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new sealer also starts with its failure switches reset. It must be in place before
    // breakKey runs, since one case sets its switch on the current sealer.
    sealer_ = std::make_unique<testing::SwitchSealer>(app_);  // a new start
    c.breakKey();
    auto shelf = Open(Paired());
    for (const auto& id : ids) {
      // Not indexed, yet still on disk: the shelf cannot offer the draft now but must not destroy
      // it.
      EXPECT_FALSE(shelf->holds(id));
      EXPECT_TRUE(fs::exists(Dir() / (id + ".draft"))) << id;
    }
    Write(key, keyBytes);
  }
  sealer_ = std::make_unique<testing::SwitchSealer>(app_);
  auto shelf = Open(Paired());
  for (const auto& id : ids) {
    EXPECT_TRUE(shelf->holds(id)) << "readable again with its key";
  }
}

// Drafts 0 and 1 expire in 5 hours and draft 2 in 1 hour, so draft 2 comes first. The other two
// tie, and as their IDs are random, min and max give the expected order.
TEST_F(DraftShelfTest, CardsSortByExpiryThenIDAndRestoreFillsTheDisplayID) {
  auto shelf = Open(Paired());
  std::vector<std::string> ids(3);
  for (int i = 0; i < 3; ++i) {
    auto s = Text("t" + std::to_string(i));
    s.expires = clock_.Now() + std::chrono::hours(i == 2 ? 1 : 5);
    ASSERT_TRUE(Save(*shelf, s, &ids[i]));
  }
  auto cards = shelf->cards(Paired());
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].ID, ids[2]);
  EXPECT_EQ(cards[1].ID, std::min(ids[0], ids[1]));
  EXPECT_EQ(cards[2].ID, std::max(ids[0], ids[1]));
  auto r = shelf->restore(ids[0], Paired());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->displayID, "draft_" + ids[0]);
  EXPECT_EQ(r->content.Text, "t0");
  // Empty settings do not match those the draft was saved under, so restoring is refused.
  EXPECT_TRUE(shelf->restore(ids[0], config::Config{}).error().Is(errRecordExpired));
  // Discarding an ID that is not indexed fails even when its file exists.
  Write(Dir() / (std::string(32, 'e') + ".draft"), "x");
  EXPECT_EQ(shelf->discard(std::string(32, 'e')).error().message(),
            "原任务已过期、取消或设备设置已变化，请重新选择");
}

TEST_F(DraftShelfTest, FileIdentity) {
  fs::path a = Source("a.bin", "0123456789");
  auto approved = clipboard::ApproveFiles({a.string()});
  ASSERT_TRUE(approved);
  auto id = draftIdentity(a.string(), (*approved)[0]);
  ASSERT_TRUE(id);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  auto dev = static_cast<uint64_t>(st.st_dev);
  // The 64-bit device number is folded into 32 bits by XOR of its halves: 0x0000000100000002 gives
  // 1 ^ 2 = 3.
  EXPECT_EQ(id->Volume, static_cast<uint32_t>(dev >> 32) ^ static_cast<uint32_t>(dev));
  // The inode number is split, not folded: 0x100000005 gives Low 5 and High 1.
  EXPECT_EQ(id->Low, static_cast<uint32_t>(st.st_ino));
  EXPECT_EQ(id->High, static_cast<uint32_t>(static_cast<uint64_t>(st.st_ino) >> 32));
  EXPECT_EQ(id->Size, 10);
  EXPECT_EQ(id->Modified, UnixNanos((*approved)[0].mod_time));
  EXPECT_EQ(id->Digest, Sha256Hex("0123456789"));

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"touched",
       [&] {
         struct timeval tv[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
         ::utimes(a.c_str(), tv);
       }},
      {"renamed over, same size",
       [&] {
         // The replacement also has 10 bytes, so size alone cannot reveal it.
         Write(root_ / "src/b.bin", "abcdefghij");
         fs::rename(root_ / "src/b.bin", a);
       }},
      {"symlink",
       [&] {
         // The link's target holds the very bytes that were approved, so neither size nor digest
         // can tell; the link itself must be refused.
         Write(root_ / "src/c.bin", "0123456789");
         fs::remove(a);
         fs::create_symlink(root_ / "src/c.bin", a);
       }},
      {"gone", [&] { fs::remove(a); }},
      {"grown while hashed",
       [&] {
         // The hook appends 4 bytes while the identity is being taken, so the file grows from 10
         // to 14 after its approval.
         setDraftIdentityHookForTesting(
             [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first matters after the symlink case: writing through the link would change c.bin
    // and leave the link in place. A path that is already gone is no error.
    fs::remove(a);
    Write(a, "0123456789");
    auto fresh = clipboard::ApproveFiles({a.string()});
    ASSERT_TRUE(fresh);
    c.change();
    auto r = draftIdentity(a.string(), (*fresh)[0]);
    // Cleared before the assertion, which may leave the test early and would otherwise keep the
    // hook set.
    setDraftIdentityHookForTesting(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(errSourceChanged));
  }
}

}  // namespace
}  // namespace murvane::app

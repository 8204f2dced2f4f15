/*
 * Exercises the transfer history against real files in the fixture's folder, with a fake clock
 * that moves when a test advances it. Entries go in through sent, received or the registry's
 * completion hook, and come back through snapshot, the JSON on disk and the folder of sealed text
 * files beside it. Opening a second journal on the same folder stands for a restart, so it shows
 * what was really saved. The failing cases put a directory or damaged content where a file
 * belongs, then check the status warning and what was left untouched.
 */
#include "app/records/history_journal.h"

#include <time.h>

#include <set>
#include <thread>

#include "app/errors.h"
#include "app/messages.h"
#include "app/records/records_test_util.h"
#include "app/startup/startup_values.h"
#include "platform/clipboard_memory.h"

namespace murvane::app {
namespace {

using testing::RecordsTest;

// The sealer, registry and clock live in the fixture, so a journal opened later in a test can
// unseal what an earlier one wrote.
class JournalTest : public RecordsTest {
 protected:
  journalDeps Deps() { return journalDeps{*sealer_, *registry_, clock_}; }
  std::unique_ptr<journal> Open(int64_t days = 7) {
    return openHistoryWithDays(app_, days, Deps());
  }

  // Index counts from 0 and also sets the size, so item 2 has 12 bytes and a mix-up of items shows
  // in Size.
  static transfer::View Sent(const std::string& batch, int64_t index, const std::string& name,
                             const std::string& text = "") {
    transfer::View v;
    v.Batch = batch;
    v.Index = index;
    v.Total = 3;
    v.Name = name;
    v.Peer = "Phone";
    v.Route = "lan";
    v.Size = 10 + index;
    v.Sending = true;
    v.Receipt.HistoryText = text;
    return v;
  }
  fs::path History() { return app_ / "history.json"; }
  fs::path Texts() { return app_ / "history.json.texts"; }

  // An entry with a text, added through the receive path.
  std::string AddText(journal& j, const std::string& text) {
    receiver::DeliveryEvent ev;
    ev.BatchID = "b_text";
    ev.FromDeviceName = "Phone";
    ev.Mode = "lan";
    ev.HistoryText = text;
    j.received(ev);
    auto snap = j.snapshot();
    // Relies on new entries going to the end. If the text was refused, this is the ID of an older
    // entry, or "" when there is none.
    return snap.entries.empty() ? "" : snap.entries.back().TextID;
  }
};

TEST_F(JournalTest, SentItemsAreKeptOnceAndSurviveARestart) {
  auto j = Open();
  EXPECT_EQ(j->status().second, "");
  EXPECT_EQ(j->path(), History());
  for (int i = 0; i < 3; ++i) {
    j->sent(Sent("b_1", i, "f" + std::to_string(i) + ".txt"));
  }
  j->sent(Sent("b_1", 1, "f1.txt"));  // the hook firing twice
  auto snap = j->snapshot();
  ASSERT_EQ(snap.entries.size(), 3u);
  // The version goes up once per stored entry, so four calls with one duplicate give 3.
  EXPECT_EQ(snap.version, 3);
  EXPECT_EQ(Mode(History()), 0600u);
  EXPECT_FALSE(fs::exists(app_ / "history.json.tmp"));

  auto again = Open();
  auto back = again->snapshot().entries;
  ASSERT_EQ(back.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Index 0, 1, 2 is stored as ordinal 1, 2, 3.
    EXPECT_EQ(back[i].Ordinal, i + 1);
    EXPECT_EQ(back[i].Batch, "b_1");
    EXPECT_EQ(back[i].Route, "lan");
    EXPECT_EQ(back[i].Size, 10 + i);
    EXPECT_TRUE(back[i].Sending);
    // The fake clock has not moved, so the time read back from the file must equal it exactly.
    EXPECT_EQ(back[i].At, clock_.Now());
  }
}

// The wiring of start-up: the registry's completion hook calls sent on tasks
// of its own, while the desktop window reads snapshots.
TEST_F(JournalTest, CompletedSendsReachTheJournalThroughTheRegistryHook) {
  auto j = Open();
  // The hook refers to the local j while the registry belongs to the fixture, which is why the
  // test ends by detaching it.
  registry_->OnSent([&](const transfer::View& v) { j->sent(v); });
  constexpr int kItems = 12;
  for (int i = 0; i < kItems; ++i) {
    auto t = registry_->BeginForPeer("b_hook", i, kItems, "f" + std::to_string(i), "Phone", 5, true,
                                     kPeer, "pc-1");
    // Item 0 carries a text and becomes ordinal 1; the other eleven have an empty one and stay
    // file entries.
    t.FinishUpload(
        transfer::Receipt{"lan", "t" + std::to_string(i), true, i == 0 ? "first text" : ""});
    (void)j->snapshot();
  }
  // Hooks may still be running when the loop ends, so the test polls for up to ten seconds. It
  // uses the real clock because the fake one stands still; a timeout shows up in the size check
  // below.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (j->snapshot().entries.size() < kItems && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A newly opened journal reads the file, so this counts saved entries and not those in j's
  // memory.
  auto entries = Open()->snapshot().entries;
  ASSERT_EQ(entries.size(), static_cast<size_t>(kItems));
  std::set<int64_t> ordinals;
  for (const auto& e : entries) {
    EXPECT_EQ(e.Route, "lan");
    ordinals.insert(e.Ordinal);
    if (e.Ordinal == 1) {
      EXPECT_EQ(e.Name, "first text");  // the sent clipboard text's preview
    }
  }
  // A set drops duplicates, so twelve members prove that no two entries share an ordinal.
  EXPECT_EQ(ordinals.size(), static_cast<size_t>(kItems));
  registry_->OnSent(nullptr);
}

TEST_F(JournalTest, TheFileFormatKeepsKeyOrderAndTheLocalOffset) {
  const char* old = getenv("TZ");
  // Copied at once because setenv may overwrite or free the storage getenv points to.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 1700000000 is 2023-11-14T22:13:20 UTC; at +08:00 that is 06:13:20 on the next day, and the 500
  // ms are written as .5.
  FakeClock clock(WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(500)));
  auto j = openHistoryWithDays(app_, 7, journalDeps{*sealer_, *registry_, clock});
  auto v = Sent("b_1", 0, "a.txt");
  v.Fallback = "relay";
  j->sent(v);
  std::string text = Read(History());
  // TZ belongs to the whole process, so it is put back before later tests run. The pointer serves
  // just as a flag here, since its target may be gone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // An empty Path is still written, while the text ID and the sealed preview have no key at all in
  // an entry without a text.
  EXPECT_EQ(
      text,
      "[{\"Batch\":\"b_1\",\"Name\":\"a.txt\",\"Peer\":\"Phone\",\"Route\":\"lan\",\"Path\":\"\","
      "\"Fallback\":\"relay\",\"Size\":10,\"Sending\":true,\"Ordinal\":1,"
      "\"At\":\"2023-11-15T06:13:20.5+08:00\"}]");
}

// One bad field refuses the whole list instead of dropping that entry.
TEST_F(JournalTest, DecodingIsStrict) {
  struct Case {
    const char* text;
    bool ok;
  };
  // null must decode because an emptied journal is saved as null. An unknown key such as Extra is
  // accepted, but a wrong JSON type, a second value after the array or an undecodable
  // SealedPreview is refused.
  const Case cases[] = {
      {"null", true},
      {"[]", true},
      {"[{\"Batch\":\"b\",\"At\":\"0001-01-01T00:00:00Z\",\"Extra\":1}]", true},
      {"[{\"Size\":\"10\"}]", false},
      {"[{\"Size\":1.5}]", false},
      {"[{\"Sending\":1}]", false},
      {"[{\"At\":\"yesterday\"}]", false},
      {"[] []", false},
      {"{}", false},
      {"[1]", false},
      {"[{\"SealedPreview\":\"***\"}]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeJournal(c.text).has_value(), c.ok) << c.text;
  }
}

TEST_F(JournalTest, ReceivedFilesAndTextsBecomeEntries) {
  auto j = Open();
  fs::create_directories(root_ / "in");
  Write(root_ / "in/a.bin", "12345");
  Write(root_ / "in/b.bin", "123");
  receiver::DeliveryEvent files;
  files.BatchID = "b_2";
  files.FromDeviceName = "Phone";
  files.Mode = "p2p";
  // gone.bin is not created, which covers a file that has disappeared before the journal looks at
  // it.
  files.Paths = {(root_ / "in/a.bin").string(), (root_ / "in/b.bin").string(),
                 (root_ / "in/gone.bin").string()};
  j->received(files);
  // Six characters plus eighty make 86, six more than a preview holds.
  std::string text = "hello " + std::string(80, 'x');
  std::string id = AddText(*j, text);

  auto snap = j->snapshot().entries;
  ASSERT_EQ(snap.size(), 4u);
  EXPECT_EQ(snap[0].Name, "a.bin");
  EXPECT_EQ(snap[0].Size, 5);
  EXPECT_EQ(snap[1].Size, 3);
  // The missing file still gets an entry, with its path and size 0.
  EXPECT_EQ(snap[2].Size, 0);
  EXPECT_EQ(snap[2].Path, (root_ / "in/gone.bin").string());
  EXPECT_FALSE(snap[0].Sending);
  EXPECT_EQ(snap[3].Name, text.substr(0, 80) + "\u2026");  // the preview
  // Size counts the whole text, 86 bytes, not the shortened preview.
  EXPECT_EQ(snap[3].Size, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(isTextID(id));

  // On disk: the name stays "剪贴板文本", the text is sealed in its own file.
  std::string file = Read(History());
  // The snapshot shows the preview as Name, but the file holds this fixed label, so the words of
  // the text do not appear in the list on disk.
  EXPECT_NE(file.find("\"Name\":\"剪贴板文本\""), std::string::npos);
  EXPECT_EQ(file.find("hello"), std::string::npos);
  EXPECT_EQ(Mode(Texts()), 0700u);
  EXPECT_EQ(Mode(Texts() / id), 0600u);
  EXPECT_EQ(Read(Texts() / id).find("hello"), std::string::npos);
  EXPECT_EQ(Mode(app_ / "seal.key"), 0600u);
  EXPECT_EQ(Count(Texts()), 1u);  // no temporary left

  // The preview is sealed too, and comes back after a restart.
  EXPECT_EQ(Open()->snapshot().entries[3].Name, text.substr(0, 80) + "\u2026");
}

TEST_F(JournalTest, PreviewsCountCodePoints) {
  // Each of these characters takes three bytes in UTF-8, so 80 of them are 240 bytes; a limit
  // counted in bytes would cut this string.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "字";
  EXPECT_EQ(textPreview(eighty), eighty);
  EXPECT_EQ(textPreview(eighty + "z"), eighty + "\u2026");
  EXPECT_EQ(textPreview(""), "");
}

TEST_F(JournalTest, ATextThatCannotBeStoredAddsNoEntry) {
  auto j = Open();
  struct Case {
    const char* name;
    std::string text;
    bool failSeal;
  };
  // The NUL case passes its length of 3, because a plain literal would end at the NUL and give
  // just "a".
  const Case cases[] = {
      {"nul", std::string("a\0b", 3), false},
      {"bad utf-8", "a\xff", false},
      {"sealing fails", "fine", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sealer_->failSeal = c.failSeal;
    AddText(*j, c.text);
    sealer_->failSeal = false;
    EXPECT_TRUE(j->snapshot().entries.empty());
    EXPECT_EQ(j->status().second, messages::kHistorySave);
    // The two malformed texts are turned down before the folder is made and the sealing failure
    // before a temporary is written, so nothing is left to clean up.
    EXPECT_EQ(Count(Texts()), 0u);
  }
}

TEST_F(JournalTest, ABrokenJournalIsKeptAndTheJournalGoesOnBesideIt) {
  Write(History(), "{broken");
  auto j = Open();
  EXPECT_EQ(j->status().second, messages::kHistoryUnreadable);
  std::string id = AddText(*j, "recovered text");
  EXPECT_EQ(Read(History()), "{broken");
  EXPECT_EQ(j->path(), app_ / "history-recovered.json");
  // The texts folder is named after the journal in use, so it moves together with it.
  EXPECT_TRUE(fs::exists(app_ / "history-recovered.json.texts" / id));
  EXPECT_FALSE(fs::exists(Texts()));
  EXPECT_EQ(j->status().second, "");  // cleared by the first write

  // Both broken: read-only for the process.
  Write(app_ / "history-recovered.json", "[");
  auto k = Open();
  EXPECT_EQ(k->status().second, messages::kHistoryUnreadable);
  k->sent(Sent("b_9", 0, "x"));
  EXPECT_EQ(Read(app_ / "history-recovered.json"), "[");
}

TEST_F(JournalTest, AnUnreadableJournalRefusesEveryWrite) {
  // A directory fails on reading, not on parsing. Unlike with the damaged file above, no recovered
  // journal is started and the open journal takes no writes.
  fs::create_directories(History());  // a folder in the file's place
  auto j = Open();
  j->sent(Sent("b_1", 0, "a"));
  EXPECT_TRUE(j->snapshot().entries.empty());
  EXPECT_EQ(j->status().second, messages::kHistorySave);
  auto review = j->review(nullptr);
  ASSERT_FALSE(review);
  EXPECT_EQ(review.error().message(), "历史文件无法读取，未清除任何记录或任务");
  EXPECT_TRUE(fs::is_directory(History()));
  EXPECT_FALSE(fs::exists(app_ / "history-recovered.json"));
}

TEST_F(JournalTest, TheReadOnlyOpenChangesNoFile) {
  {
    auto j = Open(7);
    j->sent(Sent("b_old", 0, "old"));
    AddText(*j, "old text");
  }
  clock_.Advance(std::chrono::hours(24) * 10);
  {
    // Opened with 30 days so that the ten-day-old entries are not removed here and remain for the
    // read-only open to hide.
    auto j = Open(30);
    j->sent(Sent("b_new", 0, "new"));
  }
  sealer_->failSeal = true;  // the orphan below is not one the sweep may keep
  Write(Texts() / "ABCDEFGHIJKLMNOPQRSTUVWXY2", "x");
  std::string before = Read(History());
  auto texts = Count(Texts());

  auto ro = openHistoryReadOnly(app_, 7, Deps());
  auto snap = ro->snapshot().entries;
  ASSERT_EQ(snap.size(), 1u);  // the 10-day-old ones filtered in memory
  EXPECT_EQ(snap[0].Batch, "b_new");
  ro->sent(Sent("b_more", 0, "more"));
  EXPECT_EQ(Read(History()), before);
  EXPECT_EQ(Count(Texts()), texts);
  EXPECT_FALSE(fs::exists(app_ / "history.json.tmp"));
}

// The sweep runs while a journal opens. It deletes a file only if the name is a text ID, no entry
// uses it and the sealed content starts with that same ID; each file that must stay fails one of
// these.
TEST_F(JournalTest, TheSweepDeletesOnlyItsOwnOrphans) {
  std::string kept, orphan;
  {
    auto j = Open();
    kept = AddText(*j, "kept");
    orphan = AddText(*j, "orphan");
  }
  // Make "orphan" an orphan: drop its entry from the file by hand.
  auto list = decodeJournal(Read(History()));
  ASSERT_TRUE(list);
  // The text added last is the last entry, so this drops "orphan" and leaves its file behind.
  list->pop_back();
  OrderedJson arr = OrderedJson::array();
  for (const auto& e : *list) arr.push_back(entryJson(e));
  Write(History(), WriteJson(arr));

  Write(Texts() / "not-a-text-id", "x");
  Write(Texts() / "ABCDEFGHIJKLMNOPQRSTUVWXY2", "never sealed");
  std::string other = Read(Texts() / kept);  // sealed, but holds another id
  Write(Texts() / "QQQQQQQQQQQQQQQQQQQQQQQQQQ", other);

  auto j = Open();
  EXPECT_FALSE(fs::exists(Texts() / orphan));
  EXPECT_TRUE(fs::exists(Texts() / kept));
  EXPECT_TRUE(fs::exists(Texts() / "not-a-text-id"));
  EXPECT_TRUE(fs::exists(Texts() / "ABCDEFGHIJKLMNOPQRSTUVWXY2"));
  EXPECT_TRUE(fs::exists(Texts() / "QQQQQQQQQQQQQQQQQQQQQQQQQQ"));
  // The skipped files do not count as unfinished cleanup, so no warning appears.
  EXPECT_EQ(j->status().second, "");
}

TEST_F(JournalTest, TextActionsCopyAndRemove) {
  auto j = Open();
  std::string id = AddText(*j, "copy me\r\nplease");
  std::string second = AddText(*j, "second");
  auto memory = std::make_shared<platform::MemoryClipboard>();
  clipboard::WinClipboard clip(memory, clock_);
  clipboard::EchoGuard guard(std::chrono::seconds(6), clock_);
  historyPull pull{&clip, &guard};

  ASSERT_TRUE(j->textAction(id, false, pull));
  auto content = clip.Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Text, "copy me\r\nplease");
  EXPECT_TRUE(guard.IsSuppressed(clipboard::HashText("copy me\r\nplease")));

  // Lower-case letters, 25 characters and an empty string are not text IDs. The empty one matters
  // because file entries carry an empty TextID.
  for (std::string bad :
       {std::string("abcdefghijklmnopqrstuvwxyz"), id.substr(0, 25), std::string("")}) {
    auto st = j->textAction(bad, false, pull);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(errTextGone)) << bad;
  }
  // A file replaced by another store file (another ID inside).
  std::string saved = Read(Texts() / id);
  // This file unseals without error but starts with the other ID, so the swap is noticed by
  // content and not by name.
  Write(Texts() / id, Read(Texts() / second));
  auto st = j->textAction(id, false, pull);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "文字已移除、到期或不可读取，请刷新历史");
  // Put back because removal compares the ID inside too and would leave a mismatched file in
  // place.
  Write(Texts() / id, saved);

  ASSERT_TRUE(j->textAction(id, true, pull));
  EXPECT_FALSE(fs::exists(Texts() / id));
  EXPECT_EQ(j->snapshot().entries.size(), 1u);
  EXPECT_TRUE(j->textAction(id, true, pull).error().Is(errTextGone));
}

TEST_F(JournalTest, AFileThatCannotBeRemovedKeepsTheCleanupPending) {
  auto j = Open();
  std::string id = AddText(*j, "stuck");
  fs::remove(Texts() / id);
  // A directory is not a regular file, so deleteText leaves it and marks the cleanup as pending.
  fs::create_directory(Texts() / id);  // cannot be removed as a text file
  // An empty pull is enough, since removal does not touch the clipboard.
  auto st = j->textAction(id, true, historyPull{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errTextCleanupPending));
  EXPECT_EQ(j->status().second, "部分本机文字文件未能清理，请检查文件权限，将自动重试");
  fs::remove(Texts() / id);
  config::Store store(root_ / "config.json", Paired());
  // onlyIfChanged is false so that the sweep runs whatever the retention is; it finds no leftovers
  // and takes the warning away.
  EXPECT_TRUE(j->maintain(store, clock_.Now(), false));
  EXPECT_EQ(j->status().second, "");
}

TEST_F(JournalTest, Retention) {
  EXPECT_EQ(retentionFor(0), std::chrono::hours(24 * 7));
  EXPECT_EQ(retentionFor(-3), std::chrono::hours(24 * 7));
  EXPECT_EQ(retentionFor(2), std::chrono::hours(48));

  auto j = Open(3);
  entry timeless;
  timeless.Batch = "b_zero";
  // With no time recorded there is nothing to count from, so even a year later an entry without a
  // text stays.
  EXPECT_FALSE(j->expired(clock_.Now() + std::chrono::hours(24 * 365), timeless));
  timeless.TextID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Given a text, the same entry is due at once, so a sealed text cannot stay forever for want of
  // a date.
  EXPECT_TRUE(j->expired(clock_.Now(), timeless));

  std::string id = AddText(*j, "four days old");  // made at t0
  clock_.Advance(std::chrono::hours(24 * 4));
  // Made four days after the text, so at maintain it has age 0 while the text is one day past its
  // three.
  j->sent(Sent("b_recent", 0, "recent"));
  config::Config cfg = Paired();
  cfg.CacheRetentionDays = 30;
  config::Store store(root_ / "config.json", cfg);
  // Raising 3 -> 30 days still removes what was due under 3 days.
  ASSERT_TRUE(j->maintain(store, clock_.Now(), true));
  auto snap = j->snapshot().entries;
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Batch, "b_recent");
  EXPECT_FALSE(fs::exists(Texts() / id));
  EXPECT_EQ(decodeJournal(Read(History()))->size(), 1u);
  // Unchanged retention with onlyIfChanged: nothing happens.
  auto v = j->snapshot().version;
  EXPECT_TRUE(j->maintain(store, clock_.Now(), true));
  EXPECT_EQ(j->snapshot().version, v);
}

TEST_F(JournalTest, LoweringTheRetentionTakesEffectAtTheSettingsChange) {
  config::Config cfg = Paired();
  cfg.CacheRetentionDays = 30;
  config::Store store(root_ / "config.json", cfg);
  auto j = Open(30);
  // Connects the settings to the journal: the expiry expected below comes from Update running this
  // callback.
  store.OnChange([&](const config::Config&) { (void)j->maintain(store, clock_.Now(), true); });
  j->sent(Sent("b_old", 0, "old"));
  clock_.Advance(std::chrono::hours(24 * 5));
  j->sent(Sent("b_new", 0, "new"));
  ASSERT_EQ(j->snapshot().entries.size(), 2u);
  ASSERT_TRUE(store.Update([](config::Config& c) { c.CacheRetentionDays = 3; }));
  auto history = j->history();
  ASSERT_EQ(history["list"].size(), 1u);
  EXPECT_EQ(history["list"][0]["Batch"], "b_new");
  EXPECT_EQ(history["version"], j->status().first);
  // Checks the file too, since the list in memory could also be filtered without a rewrite.
  EXPECT_EQ(decodeJournal(Read(History()))->size(), 1u);
}

TEST_F(JournalTest, ClearingReportsTextsThatStayBehind) {
  auto j = Open();
  std::string id = AddText(*j, "stuck");
  fs::remove(Texts() / id);
  // Blocks the deletion, so clearing empties the list but must report the text left behind.
  fs::create_directory(Texts() / id);
  auto review = j->review(nullptr);
  ASSERT_TRUE(review);
  auto st = j->clearReviewed((*review)["token"], nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errTextCleanupPending));
  EXPECT_TRUE(j->snapshot().entries.empty());
  EXPECT_EQ(j->status().second, messages::kTextCleanupPending);
}

TEST_F(JournalTest, ATenDayOldEntryIsGoneAtTheNextStart) {
  // The temporary journal is gone at the end of this statement, like a program that has exited.
  Open(7)->sent(Sent("b_old", 0, "old"));
  clock_.Advance(std::chrono::hours(24 * 10));
  auto j = Open(7);
  EXPECT_TRUE(j->snapshot().entries.empty());
  // The expired entry is removed from the file at opening, and an empty list is saved as null.
  EXPECT_EQ(Read(History()), "null");
}

TEST_F(JournalTest, AFailedExpiryHidesTheEntriesAndWarns) {
  auto j = Open(1);
  std::string id = AddText(*j, "expiring");
  clock_.Advance(std::chrono::hours(25));
  fs::remove(History());
  fs::create_directories(History() / "block");  // rewrites now fail: a folder in its place
  // Reading a snapshot triggers the expiry, which cannot rewrite the list and so hides the entry
  // instead.
  auto snap = j->snapshot();
  EXPECT_TRUE(snap.entries.empty());
  EXPECT_EQ(j->status().second, messages::kHistorySave);
  // The text is deleted even though the list could not be saved, so it does not outlive its
  // retention.
  EXPECT_FALSE(fs::exists(Texts() / id));
}

TEST_F(JournalTest, ReviewAndClear) {
  auto j = Open();
  // A fresh installation.
  auto first = j->review(nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["count"], 0);
  EXPECT_EQ((*first)["failed"], 0);
  EXPECT_EQ((*first)["received"], 0);
  EXPECT_EQ((*first)["pending"], false);
  // The token comes from newTextID and so has the length of a text ID.
  EXPECT_EQ((*first)["token"].get<std::string>().size(), 26u);
  EXPECT_TRUE(j->clearReviewed((*first)["token"], nullptr));
  EXPECT_FALSE(fs::exists(History()));  // nothing written

  std::string id = AddText(*j, "to clear");
  // A journal remembers one review; the second call replaces the first, so the older token no
  // longer matches.
  auto stale = j->review(nullptr);
  auto fresh = j->review(nullptr);
  auto st = j->clearReviewed((*stale)["token"], nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "记录或任务已变化，请重新点击清除历史");
  // Raises the version after the review; clearing now would also take an entry the user was not
  // shown.
  j->sent(Sent("b_late", 0, "late"));  // a new entry since the review
  st = j->clearReviewed((*fresh)["token"], nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "记录或任务已变化，请重新点击清除历史");

  // A failed task and a receive card, both reviewed; the inbox refuses.
  auto task = registry_->BeginForPeer("b_f", 0, 1, "f", "Phone", 1, true, kPeer, "pc-1");
  task.Fail("boom", nullptr);
  // The same cards are returned on each call, so the check for changed cards passes and the
  // refusal comes from the dismissal itself.
  std::vector<lan::ReceiveCard> cards = {lan::ReceiveCard{"k1", 2, 1, 1, false, false, "r1"}};
  receiveInbox inbox{[&] { return cards; },
                     [](const std::vector<lan::ReceiveCard>&, bool) -> Status {
                       return Fail("局域网接收记录已变化，请刷新后重试");
                     }};
  auto review = j->review(&inbox);
  ASSERT_TRUE(review);
  // These are the text and the late entry; the failed task is counted apart and makes no history
  // entry.
  EXPECT_EQ((*review)["count"], 2);
  EXPECT_EQ((*review)["failed"], 1);
  EXPECT_EQ((*review)["received"], 1);
  st = j->clearReviewed((*review)["token"], &inbox);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "清除未全部完成，请核对剩余记录\n局域网接收记录已变化，请刷新后重试");
  // History and failed tasks are cleared before the inbox is asked, and its refusal does not bring
  // them back.
  EXPECT_TRUE(j->snapshot().entries.empty());
  EXPECT_EQ(Read(History()), "null");
  EXPECT_FALSE(fs::exists(Texts() / id));
  EXPECT_TRUE(registry_->FailureIDs().empty());
  // The review is used up.
  EXPECT_FALSE(j->clearReviewed((*review)["token"], &inbox));
}

TEST_F(JournalTest, PruningThatIsRefusedIsReported) {
  auto j = Open();
  config::Config cfg = Paired();
  cfg.CacheRetentionDays = 400;  // beyond what the staging area accepts
  config::Store store(root_ / "config.json", cfg);
  receiver::CacheManager staging(root_ / "cache");
  // The refusal by the staging area is enough to make the whole call fail, with one message for
  // both kinds of cleanup.
  auto st = j->pruneAfterSave(store, staging);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "设置已保存，缓存或历史记录未能全部清理，请检查目录权限和可用空间");
}

}  // namespace
}  // namespace murvane::app

// The peer book over a real file in a temporary folder.
#include "app/peers/peer_book.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/errors.h"
#include "config/peer_groups.h"
#include "core/files.h"

namespace murvane::app {
namespace {

using protocol::DeviceInfo;

// Gives each test its own folder and a configuration at generation 1 and list version 1, so a test
// can raise either to imitate a change. The clock is a fake one, which makes sighting times exact.
class PeerBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/murvane-book-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "send-peers.json";
    cfg_.DeviceID = "pc-self";
    cfg_.Token = "tok";
    cfg_.GroupGeneration = 1;
    cfg_.WindowsListVersion = 1;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The book reads the time through this fixture's clock, so it must not outlive the test. Calling
  // Open again on the same path imitates a restart.
  std::unique_ptr<peerBook> Open() {
    return openPeerBook(path_, cfg_, [this] { return clock_.Now(); });
  }
  int64_t Now() const { return UnixSeconds(clock_.Now()); }
  static DeviceInfo Online(const std::string& id, const std::string& name = "") {
    DeviceInfo d;
    d.device_id = id;
    d.name = name;
    d.online = true;
    return d;
  }
  // id → number of the listed rows.
  static std::map<std::string, int> Numbers(const std::vector<numberedPeer>& rows) {
    std::map<std::string, int> out;
    for (const auto& r : rows) out[r.device_id] = r.Number;
    return out;
  }
  // A missing or unparsable file gives a JSON null, so a test sees what is really on disk rather
  // than the book's memory.
  OrderedJson File() {
    auto text = ReadFile(path_);
    if (!text) return nullptr;
    auto parsed = ParseJson(*text);
    return parsed ? *parsed : OrderedJson(nullptr);
  }
  void Write(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(path_, text, 0600)); }

  FakeClock clock_{WallTime(std::chrono::seconds(1'772'874'300))};  // 2026-03-07
  fs::path dir_, path_;
  config::Config cfg_;
};

TEST_F(PeerBookTest, NewDevicesAreNumberedInOrderOfArrival) {
  auto book = Open();
  // Both arrive in the same call, so they are numbered by ID: a gets 1 although b was passed
  // first.
  auto [rows, confirm] = book->list({Online("b"), Online("a")}, cfg_);
  EXPECT_FALSE(confirm);
  EXPECT_EQ(Numbers(rows), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  // "0first" sorts before "a" but arrives in a later call, so it goes to the end with 3.
  rows = book->list({Online("0first")}, cfg_).first;
  EXPECT_EQ(Numbers(rows), (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"0first", 3}}));
  // a and b are not seen now but still listed, offline.
  EXPECT_FALSE(rows[0].online);

  // A restart keeps the numbers.
  book.reset();
  book = Open();
  EXPECT_EQ(Numbers(book->list({}, cfg_).first),
            (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"0first", 3}}));
}

TEST_F(PeerBookTest, HidingKeepsNumbersAndRemovalRenumbers) {
  auto book = Open();
  (void)book->list({Online("a"), Online("b"), Online("c")}, cfg_);
  // Hiding skips the row but leaves its position in Known, hence the gap at 1.
  cfg_.HiddenDeviceIDs = {"a"};
  EXPECT_EQ(Numbers(book->list({}, cfg_).first), (std::map<std::string, int>{{"b", 2}, {"c", 3}}));

  cfg_.HiddenDeviceIDs.clear();
  cfg_.WindowsListVersion = 2;
  // Removed stays false. The drop comes from LastRemoval 2 being above the book's version 1, and b
  // and c then move up by one.
  cfg_.WindowsPeers["a"].LastRemoval = 2;
  EXPECT_EQ(Numbers(book->list({}, cfg_).first), (std::map<std::string, int>{{"b", 1}, {"c", 2}}));
  EXPECT_EQ(File()["ListVersion"], 2);
}

TEST_F(PeerBookTest, AnOlderConfigurationWithinARunIsRefused) {
  auto book = Open();
  (void)book->list({Online("a")}, cfg_);
  cfg_.WindowsListVersion = 3;
  // Brings the book to version 3, so version 2 in the next step is older and is refused.
  book->changed(cfg_);
  cfg_.WindowsListVersion = 2;
  auto [rows, confirm] = book->list({Online("a")}, cfg_);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(confirm);
  auto st = book->confirmed(cfg_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errSendChanged));
}

TEST_F(PeerBookTest, GroupsAreSetAsideAndRestored) {
  auto book = Open();
  (void)book->list({Online("b"), Online("a")}, cfg_);
  config::Config other = cfg_;
  other.Token = "tok-2";
  other.GroupGeneration = 2;
  EXPECT_EQ(Numbers(book->list({Online("z")}, other).first),
            (std::map<std::string, int>{{"z", 1}}));
  // The book followed generation 2 for the other group, so going back needs 3; the old value 1
  // would be refused as outdated.
  cfg_.GroupGeneration = 3;
  EXPECT_EQ(Numbers(book->list({}, cfg_).first), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  auto file = File();
  EXPECT_EQ(file["Group"], config::WindowsGroupKey(cfg_));
  ASSERT_TRUE(file["Groups"].contains(config::WindowsGroupKey(other)));
  // A group set aside holds its own fields and no further groups.
  EXPECT_FALSE(file["Groups"][config::WindowsGroupKey(other)].contains("Groups"));
}

// The order set aside has x and y as numbers 1 and 2 but lacks Filtered. Switching to that group
// discards it, so y becomes 1 instead of keeping 2.
TEST_F(PeerBookTest, AStoredOrderWithoutFilteredStartsEmpty) {
  config::Config other = cfg_;
  other.Token = "tok-2";
  std::string otherKey = config::WindowsGroupKey(other);
  Write(
      R"({"Group":")" + config::WindowsGroupKey(cfg_) +
      R"(","Known":null,"Confirm":false,"ListVersion":1,"Filtered":true,"Groups":{")" + otherKey +
      R"(":{"Group":")" + otherKey +
      R"(","Known":[{"ID":"x","Name":"X","Platform":""},{"ID":"y","Name":"Y","Platform":""}],"Confirm":false,"ListVersion":1}}})");
  auto book = Open();
  other.GroupGeneration = 2;
  EXPECT_EQ(Numbers(book->list({Online("y")}, other).first),
            (std::map<std::string, int>{{"y", 1}}));
}

TEST_F(PeerBookTest, AnUnfilteredFileIsNumberedAfresh) {
  // Filtered is absent, so both devices must end up in Other. The unknown key Extra must not make
  // the file unusable.
  Write(
      R"({"Group":")" + config::WindowsGroupKey(cfg_) +
      R"(","Known":[{"ID":"b","Name":"Bee","Platform":"android"},{"ID":"a","Name":"","Platform":""}],"Confirm":false,"Extra":[1,2]})");
  auto book = Open();
  EXPECT_TRUE(book->order.Known.empty());
  ASSERT_EQ(book->order.Other.size(), 2u);
  // Not seen now, so not numbered; once online it is, with the kept name.
  EXPECT_TRUE(book->list({}, cfg_).first.empty());
  auto rows = book->list({Online("b")}, cfg_).first;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Number, 1);
  EXPECT_EQ(rows[0].name, "Bee");
  EXPECT_EQ(rows[0].platform, "android");
}

TEST_F(PeerBookTest, NamesAliasesAndOfflineDevices) {
  auto book = Open();
  DeviceInfo d = Online("a", "Alpha");
  d.platform = "android";
  (void)book->list({d}, cfg_);
  // A live name equal to the id keeps the stored name; an alias shows in
  // the row only.
  cfg_.Aliases["a"] = "Mine";
  // The live name equals the ID and no platform is sent, so both come from what was stored by the
  // first call.
  auto rows = book->list({Online("a", "a")}, cfg_).first;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Mine");
  EXPECT_EQ(rows[0].platform, "android");
  // The row showed the alias "Mine" while the file still has the device's own name.
  EXPECT_EQ(File()["Known"][0]["Name"], "Alpha");
  // Seen but neither online, on the LAN nor listed: remembered, not numbered.
  DeviceInfo seen;
  seen.device_id = "quiet";
  seen.name = "Quiet";
  EXPECT_EQ(book->list({seen}, cfg_).first.size(), 1u);
  EXPECT_EQ(File()["Other"][0]["ID"], "quiet");
  // Now online, so it takes the next number. No name is sent with it, and "Quiet" comes back from
  // Other.
  rows = book->list({Online("quiet")}, cfg_).first;
  EXPECT_EQ(Numbers(rows), (std::map<std::string, int>{{"a", 1}, {"quiet", 2}}));
  EXPECT_EQ(rows[1].name, "Quiet");
}

TEST_F(PeerBookTest, SeenTimesAreCheckedAndWrittenAtMostOnceAMinute) {
  auto book = Open();
  auto at = [&](int64_t t) {
    DeviceInfo d = Online("a");
    d.last_seen = t;
    return d;
  };
  (void)book->list({at(915148800)}, cfg_);  // 1999
  (void)book->list({at(Now() + 301)}, cfg_);
  // The file exists by now, since numbering the device saved it. Neither 1999 nor 301 seconds
  // ahead passes, one second beyond the slack of 300, so the Seen key is left out.
  EXPECT_FALSE(File().contains("Seen"));
  EXPECT_EQ(book->order.Seen.count("a"), 0u);

  // Rounded down to a whole minute so that adding 1 and 40 stays within the same one. The second
  // sighting then updates memory but neither marks the book dirty nor rewrites the file.
  int64_t minute = Now() / 60 * 60;
  (void)book->list({at(minute + 1)}, cfg_);
  EXPECT_EQ(File()["Seen"]["a"], minute + 1);
  (void)book->list({at(minute + 40)}, cfg_);
  EXPECT_EQ(book->order.Seen["a"], minute + 40);
  EXPECT_EQ(File()["Seen"]["a"], minute + 1);
  EXPECT_FALSE(book->dirty);
}

TEST_F(PeerBookTest, ConfirmationFollowsTheFile) {
  {
    auto book = Open();  // missing: nothing to confirm
    EXPECT_FALSE(book->list({Online("a")}, cfg_).second);
  }
  // A syntax error, an empty group and a wrong type all count as unusable. Each starts a fresh
  // order, so the device gets 1, and asks until confirmed is called.
  for (const std::string bad :
       {"{not json", R"({"Group":""})", R"({"Group":"k","Confirm":"yes"})"}) {
    SCOPED_TRACE(bad);
    Write(bad);
    auto book = Open();
    auto [rows, confirm] = book->list({Online("a")}, cfg_);
    EXPECT_TRUE(confirm);
    EXPECT_EQ(Numbers(rows), (std::map<std::string, int>{{"a", 1}}));
    // Succeeds because the list call above has already synchronised the book with the same
    // configuration.
    ASSERT_TRUE(book->confirmed(cfg_));
    EXPECT_FALSE(book->list({}, cfg_).second);
  }
  // A default target clears it too; the configuration's flag still asks.
  Write("{");
  auto book = Open();
  // Set after opening, so it is the next synchronisation that clears the book's own flag.
  cfg_.DefaultTargetID = "a";
  EXPECT_FALSE(book->list({}, cfg_).second);
  cfg_.WindowsConfirm = 1;
  EXPECT_TRUE(book->list({}, cfg_).second);
}

TEST_F(PeerBookTest, AListVersionAboveTheConfigurationsIsLowered) {
  // config.json replaced by an older copy while send-peers.json stayed.
  Write(
      R"({"Group":")" + config::WindowsGroupKey(cfg_) +
      R"(","Known":[{"ID":"a","Name":"A","Platform":""},{"ID":"b","Name":"B","Platform":""},{"ID":"c","Name":"C","Platform":""}],"Confirm":false,"ListVersion":9,"Filtered":true})");
  // Opening lowers the version from 9 to 1 and drops b on the way, so c moves from 3 to 2. Without
  // the lowering, the list call would be refused and come back empty.
  cfg_.WindowsPeers["b"].Removed = true;
  auto book = Open();
  auto [rows, confirm] = book->list({}, cfg_);
  EXPECT_FALSE(confirm);
  EXPECT_EQ(Numbers(rows), (std::map<std::string, int>{{"a", 1}, {"c", 2}}));
  EXPECT_EQ(File()["ListVersion"], 1);
  ASSERT_TRUE(book->confirmed(cfg_));
}

TEST_F(PeerBookTest, TheFileIsCompactPrivateAndOrdered) {
  auto book = Open();
  DeviceInfo b = Online("b", "Bee");
  b.last_seen = Now();
  DeviceInfo a = Online("a");
  a.last_seen = Now() - 120;
  (void)book->list({b, a}, cfg_);
  auto text = ReadFile(path_);
  ASSERT_TRUE(text);
  std::string key = config::WindowsGroupKey(cfg_);
  // Pins the exact bytes: a comes before b whatever the order passed in, and the empty Other and
  // Groups are left out.
  EXPECT_EQ(
      *text,
      R"({"Group":")" + key +
          R"(","Known":[{"ID":"a","Name":"","Platform":""},{"ID":"b","Name":"Bee","Platform":""}],"Confirm":false,"ListVersion":1,"Filtered":true,"Seen":{"a":)" +
          std::to_string(Now() - 120) + R"(,"b":)" + std::to_string(Now()) + "}}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto decoded = decodePeerOrder(*text);
  ASSERT_TRUE(decoded);
  // Decoding and encoding again must reproduce the same text, so loading a file does not alter its
  // form.
  EXPECT_EQ(encodePeerOrder(*decoded), *text);
}

// The lister keeps passing version 1 while the changer climbs to 300. Once the book has moved on,
// those calls are refused without lowering its version, so it ends at 300 however the threads
// interleave.
TEST_F(PeerBookTest, ListingAndChangesAtOnce) {
  auto book = Open();
  std::thread changer([&] {
    config::Config c = cfg_;
    for (int i = 0; i < 300; ++i) {
      c.WindowsListVersion = 1 + static_cast<uint64_t>(i);
      book->changed(c);
    }
  });
  std::thread lister([&] {
    for (int i = 0; i < 300; ++i) (void)book->list({Online("a"), Online("b")}, cfg_);
  });
  changer.join();
  lister.join();
  std::lock_guard lock(book->mu);
  EXPECT_EQ(book->order.ListVersion, 300u);
}

}  // namespace
}  // namespace murvane::app

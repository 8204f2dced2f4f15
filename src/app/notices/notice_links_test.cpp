/*
 * Tests notice links from the key format up to their sealed file. The first tests call the
 * validity rules directly with settings or expiry times altered one at a time. The later ones go
 * through a hub: remember is called under the hub's lock and returns a token only if the save
 * worked, and a newly opened hub shows what really reached the file. A switchable sealer and a
 * fake clock provide save failures and the passing of a week.
 */
#include "app/notices/notice_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/notices/notice_hub.h"
#include "app/notices/notice_test_util.h"

namespace murvane::app {
namespace {

using testing::NoticeTest;

TEST(NoticeKey, WellFormedOnlyAs32LowerHexDigits) {
  // The lengths 31 and 33 sit on either side of the limit, and "g" is the first letter past the
  // hex digits.
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {std::string(32, 'a'), true},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wellFormedNoticeKey(c.key), c.ok) << c.key;
  }
}

TEST_F(NoticeTest, ReferenceValidityFollowsTheSettings) {
  // Taken once from the unchanged settings; each case then judges this same reference against
  // altered ones.
  const noticeRef r = Ref();
  ASSERT_TRUE(r.valid(Settings()));
  EXPECT_EQ(r.Version, 3u);
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
  } cases[] = {
      {"token cleared", [](config::Config& c) { c.Token.clear(); }},
      {"server changed", [](config::Config& c) { c.ServerURL = "https://other.example"; }},
      {"epoch raised", [](config::Config& c) { c.ReceiptEpoch++; }},
      {"group changed", [](config::Config& c) { c.Token = "token-of-another-group"; }},
      {"peer hidden", [](config::Config& c) { c.HiddenDeviceIDs.push_back(kPeer); }},
      {"peer removed", [](config::Config& c) { c.WindowsPeers[kPeer].Removed = true; }},
      {"peer version", [](config::Config& c) { c.WindowsPeers[kPeer].Version = 4; }},
      {"peer entry gone", [](config::Config& c) { c.WindowsPeers.erase(kPeer); }},
      {"peer is self", [](config::Config& c) { c.DeviceID = kPeer; }},
  };
  for (const auto& c : cases) {
    // A new copy per case, so that changes do not add up and each refusal has a single cause.
    config::Config s = Settings();
    c.change(s);
    EXPECT_FALSE(r.valid(s)) << c.what;
  }
  noticeRef upper = r;
  upper.Key = "ABCDEF0123456789ABCDEF0123456789";
  EXPECT_FALSE(upper.valid(Settings()));
  // A peer without an entry matches version 0.
  config::Config s = Settings();
  s.WindowsPeers.erase(kPeer);
  EXPECT_TRUE(makeNoticeRef(kPeer, r.Key, s).valid(s));
}

TEST_F(NoticeTest, LinkValidityBoundsItsLifeAndReferences) {
  // Read once, so that the expiry times in the table and the check below use the same second.
  const int64_t now = Now();
  const std::string token(32, 'b');
  struct Case {
    const char* what;
    size_t refs;
    int64_t expires;
    bool ok;
  } cases[] = {
      {"fresh", 1, now + kNoticeLinkLifetime, true},
      {"expires this second", 1, now, false},
      {"expires next second", 1, now + 1, true},
      {"claims a longer life", 1, now + kNoticeLinkLifetime + 1, false},
      {"no references", 0, now + 10, false},
      {"256 references", 256, now + 10, true},
      {"257 references", 257, now + 10, false},
  };
  for (const auto& c : cases) {
    // Repeats one valid reference as often as the case asks, so the count and the expiry time
    // alone decide the result.
    noticeLink l{token, std::vector<noticeRef>(c.refs, Ref()), c.expires, sceneDelivered};
    EXPECT_EQ(l.valid(now, Settings()), c.ok) << c.what;
  }
  noticeLink upper{"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", {Ref()}, now + 10, sceneStart};
  EXPECT_FALSE(upper.valid(now, Settings()));
}

TEST_F(NoticeTest, RememberedLinksAreSealedAndFoundAfterReopening) {
  std::string token;
  {
    auto hub = OpenHub();
    // remember takes the held lock as proof that the caller owns it. Leaving the block releases
    // the lock and then closes the hub, so the later lookup depends on the file.
    auto held = hub->lock();
    noticeRef r = Ref(std::string(32, 'c'), "b_batch");
    r.Tracked = true;
    token = hub->remember({r}, sceneStored, Now(), held);
  }
  ASSERT_TRUE(wellFormedNoticeKey(token)) << token;
  fs::path file = app_ / "send-notices.dat";
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Read(file).find("b_batch"), std::string::npos) << "sealed";
  std::string json = Plain();
  // The scene is stored as its number, 3 for sceneStored, so renumbering the constants would
  // change the meaning of saved files.
  EXPECT_NE(json.find("\"Scene\":3"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"Key\":\"cccccccccccccccccccccccccccccccc\",\"Group\":"),
            std::string::npos)
      << json;
  EXPECT_EQ(Count(app_), 2u) << "the key and the file, no temporary left";

  auto hub = OpenHub();
  auto found = hub->find(token, Settings());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Scene, sceneStored);
  ASSERT_EQ(found->Refs.size(), 1u);
  EXPECT_EQ(found->Refs[0].Batch, "b_batch");
  EXPECT_TRUE(found->Refs[0].Tracked);
  EXPECT_EQ(found->Expires, Now() + kNoticeLinkLifetime);

  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A token made of digits alone has no upper-case form, and looking it up would rightly succeed.
  if (upper != token) {
    EXPECT_FALSE(hub->find(upper, Settings()));
  }

  // A changed context hides the link; the next opening prunes it.
  Change([](config::Config& c) { c.ReceiptEpoch++; });
  EXPECT_FALSE(hub->find(token, Settings()));
  EXPECT_EQ(hub->links().size(), 1u) << "find does not prune";
  EXPECT_TRUE(OpenHub()->links().empty());
  // A week later the link has expired even in its own context.
  Change([](config::Config& c) { c.ReceiptEpoch--; });
  // Found again although the opening above had pruned it: pruning at opening affects that hub's
  // memory and leaves the file as it was.
  EXPECT_TRUE(OpenHub()->find(token, Settings()));
  // Moves the clock exactly to the expiry second, which already counts as expired.
  clock_.Advance(std::chrono::seconds(kNoticeLinkLifetime));
  EXPECT_FALSE(OpenHub()->find(token, Settings()));
}

TEST_F(NoticeTest, UnusableFilesStartEmptyAndAreLeftUntilTheNextSave) {
  fs::path file = app_ / "send-notices.dat";
  // Returns the new token, or an empty string if the save failed. The lock is released on return.
  auto rememberOne = [&](sendNoticeHub& hub) {
    auto held = hub.lock();
    return hub.remember({Ref()}, sceneDelivered, Now(), held);
  };
  // A valid store to copy into the bad forms.
  {
    auto hub = OpenHub();
    ASSERT_FALSE(rememberOne(*hub).empty());
  }
  const std::string good = Read(file);

  // Oversized: a valid sealed block padded to one byte over the limit.
  Write(file, good + std::string(kNoticeFileMax + 1 - good.size(), '\0'));
  ASSERT_EQ(fs::file_size(file), kNoticeFileMax + 1);
  {
    auto hub = OpenHub();
    EXPECT_TRUE(hub->links().empty());
    EXPECT_EQ(fs::file_size(file), kNoticeFileMax + 1) << "left in place";
    ASSERT_FALSE(rememberOne(*hub).empty());
    EXPECT_EQ(OpenHub()->links().size(), 1u) << "replaced at the next save";
  }

  // A symbolic link to a valid store is not followed; the save replaces the
  // link itself, never its target.
  fs::path elsewhere = root_ / "elsewhere.dat";
  Write(elsewhere, good);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  {
    auto hub = OpenHub();
    EXPECT_TRUE(hub->links().empty());
    ASSERT_FALSE(rememberOne(*hub).empty());
    EXPECT_FALSE(fs::is_symlink(file));
    // The target keeps its bytes because the new file takes the place of the link's own directory
    // entry.
    EXPECT_EQ(Read(elsewhere), good);
  }

  // Garbage and more than 256 links read as empty too.
  Write(file, "not sealed at all");
  EXPECT_TRUE(OpenHub()->links().empty());
  {
    // Each of these links would be valid by itself. The count of 257 makes the hub refuse the list
    // as a whole and not cut it down to 256.
    std::vector<noticeLink> many(
        257, noticeLink{std::string(32, 'd'), {Ref()}, Now() + 100, sceneStart});
    std::string json = WriteJson(noticeLinksJson(many));
    // The flag selects the direction: true seals, false opens, as Plain in the fixture does.
    auto sealed = sealer_->draftCrypt(AsBytes(json), true);
    ASSERT_TRUE(sealed);
    Write(file, std::string(sealed->begin(), sealed->end()));
    EXPECT_TRUE(OpenHub()->links().empty());
  }

  // A folder in its place: nothing read, and the save cannot rename over it,
  // so the link stays in memory without a token.
  fs::remove(file);
  fs::create_directory(file);
  auto hub = OpenHub();
  EXPECT_TRUE(hub->links().empty());
  EXPECT_TRUE(rememberOne(*hub).empty());
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(hub->links().size(), 1u);
  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(app_)) {
    // rfind with position 0 tests for a prefix, and the comparison adds 1 for a match and 0
    // otherwise.
    temporaries += e.path().filename().string().rfind(".notice-", 0) == 0;
  }
  EXPECT_EQ(temporaries, 0u);
}

TEST_F(NoticeTest, TheOldestLinkMakesRoomForThe257th) {
  auto hub = OpenHub();
  std::vector<std::string> tokens;
  {
    auto held = hub->lock();
    for (int i = 0; i < 257; ++i) {
      tokens.push_back(hub->remember({Ref()}, sceneStart, Now(), held));
      ASSERT_FALSE(tokens.back().empty());
    }
  }
  auto again = OpenHub();
  auto links = again->links();
  ASSERT_EQ(links.size(), 256u);
  // Links are kept oldest first. The 257th pushes out tokens[0], so the list runs from tokens[1]
  // to tokens[256].
  EXPECT_EQ(links.front().Token, tokens[1]);
  EXPECT_EQ(links.back().Token, tokens[256]);
  EXPECT_FALSE(again->find(tokens[0], Settings()));
}

TEST_F(NoticeTest, AFailedSaveKeepsTheFileAndTheNextSaveWritesTheLink) {
  auto hub = OpenHub();
  auto held = hub->lock();
  std::string first = hub->remember({Ref()}, sceneStart, Now(), held);
  ASSERT_FALSE(first.empty());
  const std::string before = Read(app_ / "send-notices.dat");

  // Sealing fails before the stored file is replaced, so its old content has to survive byte for
  // byte.
  sealer_->failSeal = true;
  EXPECT_EQ(hub->remember({Ref(std::string(32, 'e'))}, sceneFailure, Now(), held), "");
  EXPECT_EQ(Read(app_ / "send-notices.dat"), before);
  EXPECT_EQ(Count(app_), 2u) << "no temporary left";

  sealer_->failSeal = false;
  std::string third = hub->remember({Ref()}, sceneStart, Now(), held);
  ASSERT_FALSE(third.empty());
  held.unlock();
  auto links = OpenHub()->links();
  // The failed link stayed in memory between the other two, and the third save wrote all three in
  // their original order.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1].Refs[0].Key, std::string(32, 'e'));
  EXPECT_EQ(links[1].Scene, sceneFailure);
}

}  // namespace
}  // namespace murvane::app

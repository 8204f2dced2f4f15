/*
 * Checks the record codec against real files and the real key-file sealer, in the temporary folder
 * that the fixture sets up for each test. The tests cover the single sealing error, the write and
 * read of a sealed record, the accepted time texts and the JSON form of clipboard content.
 */
#include "app/records/records_codec.h"

#include "app/errors.h"
#include "app/records/records_test_util.h"

namespace murvane::app {
namespace {

namespace fs = std::filesystem;
using testing::RecordsTest;

class RecordsCodecTest : public RecordsTest {};

TEST_F(RecordsCodecTest, EverySealingFailureIsTheDraftSaveError) {
  auto blob = draftCrypt(*sealer_, AsBytes("record"), true);
  ASSERT_TRUE(blob);
  platform::KeyFileSealer other(root_ / "other");
  // Sealing once shows that this sealer works, so its failure below comes from being given the
  // other sealer's blob.
  ASSERT_TRUE(other.draftCrypt(AsBytes("x"), true));
  Bytes flipped = *blob;
  flipped[flipped.size() / 2] ^= 0x80;
  // The first two cases fail while unsealing, the last while sealing empty input; all three must
  // carry the same error.
  for (const auto& [name, result] : std::vector<std::pair<std::string, Result<Bytes>>>{
           {"other key", draftCrypt(other, *blob, false)},
           {"flipped", draftCrypt(*sealer_, flipped, false)},
           {"empty", draftCrypt(*sealer_, {}, true)}}) {
    ASSERT_FALSE(result) << name;
    EXPECT_TRUE(result.error().Is(errDraftSave)) << name;
    EXPECT_EQ(result.error().message(), "未发送，无法保存本机待发副本，请重新选择");
  }
}

// The record shelves tell a file that does not unseal (errDraftSave) from
// one that is gone, too large or does not parse.
TEST_F(RecordsCodecTest, SealedRecordsRoundTripAndTellTheirFailuresApart) {
  const fs::path path = app_ / "record.dat";
  auto sealed = sealJson(*sealer_, R"({"ID":"a"})");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(replaceDurably(app_ / "record.tmp", path, *sealed, true));
  EXPECT_FALSE(fs::exists(app_ / "record.tmp"));
  auto back = readSealedJson(*sealer_, path, 1u << 20);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)["ID"], "a");

  // sealJson does not parse its text, so this broken JSON is stored without complaint and fails
  // only when it is read back.
  auto notJson = sealJson(*sealer_, "{");
  ASSERT_TRUE(notJson);
  ASSERT_TRUE(replaceDurably(app_ / "bad.tmp", app_ / "bad.dat", *notJson, false));
  ASSERT_TRUE(WriteFileAtomic(app_ / "plain.dat", std::string("{}"), 0600));
  struct Case {
    const char* name;
    fs::path file;
    size_t limit;
    bool unseal;  // fails as errDraftSave
  };
  // The size case reuses the record that was just read successfully, so only the 8-byte limit can
  // make it fail.
  const Case cases[] = {
      {"missing", app_ / "none.dat", 1u << 20, false},
      {"over the limit", path, 8, false},
      {"not sealed", app_ / "plain.dat", 1u << 20, true},
      {"not json", app_ / "bad.dat", 1u << 20, false},
  };
  for (const auto& c : cases) {
    auto got = readSealedJson(*sealer_, c.file, c.limit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Is(errDraftSave), c.unseal) << c.name;
  }
}

TEST_F(RecordsCodecTest, RecordTimesRoundTrip) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The seven-digit year fails because its fifth character is not '-', before the clock's range is
  // ever considered.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true},
      {"2023-11-15T06:13:20.5+08:00", true},
      {"2023-11-14T22:13:20Z", true},
      {"2024-02-29T23:59:59.123456789-05:30", true},
      {"2023-02-29T00:00:00Z", false},
      {"2023-11-14T22:13:20", false},
      {"2023-11-14 22:13:20Z", false},
      {"2023-11-14T22:13:20.Z", false},
      {"2023-11-14T22:13:20.1234567891Z", false},
      {"2023-11-14T24:00:00Z", false},
      {"2023-11-14T22:13:20Zjunk", false},
      {"9999999-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRecordTime(c.text).has_value(), c.ok) << c.text;
  }
  // 06:13:20.5 at +08:00 is 22:13:20.5 UTC on the previous day, 1,700,000,000.5 seconds after the
  // epoch.
  EXPECT_EQ(*parseRecordTime("2023-11-15T06:13:20.5+08:00"),
            WallTime(std::chrono::milliseconds(1'700'000'000'500)));
  // The arrow reaches the optional inside the Result: the parse succeeds, and the time it yields
  // is absent.
  EXPECT_FALSE(parseRecordTime("0001-01-01T00:00:00Z")->has_value());
  WallTime t = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'000));
  EXPECT_EQ(*parseRecordTime(formatRecordTime(t)), t);
  EXPECT_EQ(formatRecordTime(std::nullopt), "0001-01-01T00:00:00Z");
}

TEST_F(RecordsCodecTest, ContentKeepsItsKeysAndBytes) {
  clipboard::Content c;
  c.Kind = "image";
  // The closing zero byte would be lost if the image were handled as a C string. Five bytes encode
  // to eight base64 characters, one of them padding.
  c.PNGBytes = {0x89, 'P', 'N', 'G', 0};
  c.Hash = "h";
  EXPECT_EQ(
      WriteJson(contentJson(c)),
      "{\"Kind\":\"image\",\"Text\":\"\",\"PNGBytes\":\"iVBORwA=\",\"Files\":null,\"Hash\":\"h\"}");
  clipboard::Content back;
  ASSERT_TRUE(decodeContent(contentJson(c), "c", back));
  EXPECT_EQ(back.PNGBytes, c.PNGBytes);
  // In order: a number for a string, a string for a list, invalid base64, and an array where an
  // object belongs.
  for (const char* bad : {R"({"Kind":1})", R"({"Files":"a"})", R"({"PNGBytes":"@@"})", R"([])"}) {
    clipboard::Content out;
    EXPECT_FALSE(decodeContent(*ParseJson(bad), "c", out)) << bad;
  }
}

}  // namespace
}  // namespace murvane::app

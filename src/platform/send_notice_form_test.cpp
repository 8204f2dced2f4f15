// Which form a send notice takes, and what each form shows of its texts.
#include "platform/send_notice_form.h"

#include <gtest/gtest.h>

namespace murvane::platform {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// UTF-16 units of a UTF-8 text.
size_t Units(const std::string& s) {
  // Counts lead bytes only: a four-byte lead stands for a surrogate pair and adds 2, any other
  // adds 1. This holds for valid UTF-8, and it checks the cut without using the decoder under
  // test.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c & 0xF8) == 0xF0 ? 2 : 1;
  }
  return n;
}

TEST(SendNoticeForm, OnlyAWellFormedKeyThatIsRegisteredGivesTheToast) {
  struct keyCase {
    const char* name;
    std::string key;
    bool registered;
    bool toast;
    bool asked;
  };
  // The rows with a malformed key all set registered to true, so the key alone must cause the
  // balloon.
  const keyCase cases[] = {
      {"well formed and registered", kKey, true, true, true},
      {"well formed, not registered", kKey, false, false, true},
      {"an upper-case letter", "0123456789ABCDEF0123456789abcdef", true, false, false},
      {"31 characters", kKey.substr(1), true, false, false},
      {"33 characters", kKey + "0", true, false, false},
      {"no key", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row; the callback sets it, which shows whether the registration was asked at
    // all.
    bool asked = false;
    auto form = DecideSendNotice("已送达", "Bee · 文件 1 项", false, c.key, [&] {
      asked = true;
      return c.registered;
    });
    ASSERT_TRUE(form);
    EXPECT_EQ(form->toast, c.toast);
    EXPECT_EQ(form->key, c.toast ? c.key : "");
    // The form's sound defaults to true, so false here proves that the argument was carried over.
    EXPECT_FALSE(form->sound);
    EXPECT_EQ(asked, c.asked) << "the registration is read only for a well-formed key";
  }
  // No registration test at all: the balloon.
  EXPECT_FALSE(DecideSendNotice("t", "b", true, kKey, {})->toast);
}

TEST(SendNoticeForm, TheBalloonIsCutWithoutHalfCharactersAndTheToastIsWhole) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  struct cutCase {
    const char* name;
    std::string title;
    std::string body;
    std::string balloonTitle;
    std::string balloonBody;
  };
  // The limits are met from both sides: 254 + 2 = 256 units is too many and drops the emoji, while
  // 253 + 2 = 255 just fits. In the first of these the "yy" goes too, although one y would still
  // fit, because the cut ends at the first character that does not.
  const cutCase cases[] = {
      {"300 characters", "t", std::string(300, 'x'), "t", std::string(255, 'x')},
      {"an emoji across unit 255", "t", std::string(254, 'x') + emoji + "yy", "t",
       std::string(254, 'x')},
      {"an emoji ending at unit 255", "t", std::string(253, 'x') + emoji + "y", "t",
       std::string(253, 'x') + emoji},
      {"an emoji across title unit 63", std::string(62, 'T') + emoji, "b", std::string(62, 'T'),
       "b"},
      {"Chinese title of 70",
       [] {
         // Built in a loop because the character takes three bytes in UTF-8 and the repeating
         // string constructor takes a single char. 63 of them are 63 units but 189 bytes, so a cut
         // by bytes would fail here.
         std::string s;
         for (int i = 0; i < 70; ++i) s += "传";
         return s;
       }(),
       "b",
       [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += "传";
         return s;
       }(),
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto balloon = DecideSendNotice(c.title, c.body, true, "", {});
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->title, c.balloonTitle);
    EXPECT_EQ(balloon->body, c.balloonBody);
    EXPECT_LE(Units(balloon->title), 63u);
    EXPECT_LE(Units(balloon->body), 255u);
    // The same texts with a good key take the other form, where no limit applies.
    auto toast = DecideSendNotice(c.title, c.body, true, kKey, [] { return true; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->title, c.title) << "the toast is not cut";
    EXPECT_EQ(toast->body, c.body);
  }
}

TEST(SendNoticeForm, NothingForAnEmptyBodyOrANulAndReplacementsForWhatXmlCannotHold) {
  EXPECT_FALSE(DecideSendNotice("t", "", true, kKey, [] { return true; }));
  // The explicit length keeps the NUL and what follows; built from the literal alone, the string
  // would end at "t".
  EXPECT_FALSE(DecideSendNotice(std::string("t\0u", 3), "b", true, "", {}));
  EXPECT_FALSE(DecideSendNotice("t", std::string("b\0c", 3), true, "", {}));
  EXPECT_TRUE(DecideSendNotice("", "b", true, "", {})) << "an empty title is shown";

  const std::string fffd = "\xEF\xBF\xBD";
  struct xmlCase {
    const char* name;
    std::string in;
    std::string out;
  };
  // The number of U+FFFD follows from how far the decoder advances. An encoded surrogate is
  // refused byte by byte and gives three, while U+FFFE decodes as a whole and gives one. Markup
  // passes unchanged, so escaping is not part of this step.
  const xmlCase cases[] = {
      {"a control character", "a\x01z", "a" + fffd + "z"},
      {"tab, line feed, return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"invalid UTF-8", "a\xFFz", "a" + fffd + "z"},
      {"a cut sequence", "a\xE4\xBC", "a" + fffd + fffd},
      {"an encoded surrogate", "a\xED\xA0\x80z", "a" + fffd + fffd + fffd + "z"},
      {"U+FFFE", "a\xEF\xBF\xBEz", "a" + fffd + "z"},
      {"markup stays text", "a & <b>", "a & <b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto toast = DecideSendNotice(c.in, c.in, true, kKey, [] { return true; });
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->title, c.out);
    EXPECT_EQ(toast->body, c.out);
  }
}

}  // namespace
}  // namespace murvane::platform

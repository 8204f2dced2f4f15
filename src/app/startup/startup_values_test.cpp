/*
 * Tests the ID check with a table of accepted and refused strings, and the pairing page by
 * searching the returned HTML for expected fragments. The refusal test feeds values that fail at
 * different checks of renderPairPage. Png supplies an image that passes, so a test can concentrate
 * on the address or the nonce.
 */
#include "app/startup/startup_values.h"

#include <gtest/gtest.h>

#include "core/encoding.h"

namespace murvane::app {
namespace {

TEST(StartupValues, TextIDs) {
  struct Case {
    std::string id;
    bool ok;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"AAAAAAAAAAAAAAAAAAAAAA2345", true},
      {"abcdefghijklmnopqrstuvwxyz", false},  // lower case
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", false},   // 25 characters
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZA", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false},  // 1 is not in the alphabet
      {"ABCDEFGHIJKLMNOPQRSTUVWXY8", false},
      {"../ABCDEFGHIJKLMNOPQRSTUVW", false},
      {"", false},
  };
  // The failing ID is printed with the result. The "../" entry is 26 characters long, so it gets
  // past the length test and is refused for its characters.
  for (const auto& c : cases) {
    EXPECT_EQ(isTextID(c.id), c.ok) << c.id;
  }
}

// The signature plus a few filler bytes is enough, since the page checks no further than the
// signature; this is not a drawable image.
std::string Png() {
  std::string sig = "\x89PNG\r\n\x1a\n";
  sig += "rest";
  return "data:image/png;base64," + Base64Encode(AsBytes(sig));
}

TEST(StartupValues, ThePairPageEscapesEveryValue) {
  // The address holds all five characters that htmlEscape replaces.
  pairPage page{"murvane://pair?target_name=\"<b>&'x'</b>\"&url=https://r.example", "n0nce", Png()};
  auto html = renderPairPage(page);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find("<title>Murvane 手机扫码配对</title>"), std::string::npos);
  EXPECT_NE(
      html->find(
          "请用手机 Murvane 扫码。二维码和链接包含共享密钥，请勿分享。更改连接设置后请刷新本页。"),
      std::string::npos);
  EXPECT_NE(
      html->find("value=\"murvane://pair?target_name=&#34;&lt;b&gt;&amp;&#39;x&#39;&lt;/b&gt;&#34;"
                 "&amp;url=https://r.example\""),
      std::string::npos);
  // The page's own markup has no such tag, so a match could only come from the address.
  EXPECT_EQ(html->find("<b>"), std::string::npos);
  EXPECT_NE(html->find("<script nonce=\"n0nce\">"), std::string::npos);
  EXPECT_NE(html->find("alt=\"配对二维码\""), std::string::npos);
  EXPECT_NE(html->find("textContent"), std::string::npos);
  EXPECT_EQ(html->find("innerHTML"), std::string::npos);
  EXPECT_NE(html->find("复制链接"), std::string::npos);
  EXPECT_NE(html->find("配对链接"), std::string::npos);
}

TEST(StartupValues, ThePairPageRefusesOtherImagesAndNonces) {
  // The second entry has the right prefix and valid base64, so it reaches the signature
  // comparison. The last two carry a good image because the nonce is checked only after it.
  const pairPage bad[] = {
      {"u", "n", "data:image/gif;base64,R0lGODlh"},
      {"u", "n", "data:image/png;base64,R0lGODlhAQABAAAAACw="},  // a GIF inside
      {"u", "n", "data:image/png;base64,!!!"},
      {"u", "n", "javascript:alert(1)"},
      {"u", "n\" onload=\"x", Png()},
      {"u", "", Png()},
  };
  for (const auto& p : bad) {
    EXPECT_FALSE(renderPairPage(p)) << p.Image << " " << p.Nonce;
  }
}

}  // namespace
}  // namespace murvane::app

// The window's pure parts: the splash's clock and painting, the page
// document, the action vocabulary, the notice target test and the child's
// environment.
#include <cairo.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/document.h"
#include "desktop/launcher.h"
#include "desktop/startup_splash.h"
#include "desktop/vocabulary.h"

namespace murvane::desktop {
namespace {

using std::chrono::milliseconds;

// Pins the fade-in as whole-number values of (ms - 300) * 255 / 150, held between 0 and 255. At
// 375 ms that is 127.5, so 127; at 449 ms it is 253.3, so 253. A negative time counts as not yet
// started.
TEST(StartupSplash, IconAlphaRisesBetween300And450Milliseconds) {
  struct alphaCase {
    int ms;
    int alpha;
  };
  const alphaCase cases[] = {{0, 0},     {300, 0},   {301, 1},     {375, 127},
                             {449, 253}, {450, 255}, {10000, 255}, {-5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(iconAlpha(milliseconds(c.ms), false), c.alpha) << c.ms;
  }
  // With the second argument set the icon stays invisible at a time when the ramp alone would give
  // 100 * 255 / 150 = 170.
  EXPECT_EQ(iconAlpha(milliseconds(400), true), 0);
}

// The size is 32 * dpi / 96 with a floor of 32: 144 gives 48, while 72 would give 24 and is held
// at 32.
TEST(StartupSplash, IconSizeFollowsTheDotsPerInch) {
  EXPECT_EQ(splashIconSize(96), 32);
  EXPECT_EQ(splashIconSize(72), 32);
  EXPECT_EQ(splashIconSize(144), 48);
  EXPECT_EQ(splashIconSize(192), 64);
}

// Reads one pixel as 0xRRGGBB. The flush makes cairo finish pending drawing before the bytes are
// read, the stride is in bytes, and the mask drops the top byte, which RGB24 leaves unused. The
// caller must keep x and y inside the surface.
uint32_t pixel(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  uint32_t px;
  std::memcpy(&px, data + y * stride + 4 * x, 4);
  return px & 0xFFFFFF;
}

TEST(StartupSplash, CoverPaintsTheBackgroundAndTheCentredIcon) {
  // Odd width and height make the centring divide unevenly, so the test also fixes which way the
  // half pixel goes.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 201, 101);
  cairo_t* cr = cairo_create(s);
  paintCover(cr, 201, 101, true, 0, 96);
  EXPECT_EQ(pixel(s, 0, 0), 0x121318u);
  EXPECT_EQ(pixel(s, 100, 50), 0x121318u) << "no icon at alpha 0";
  paintCover(cr, 201, 101, false, 0, 96);
  EXPECT_EQ(pixel(s, 100, 50), 0xFFFFFFu);
  // The same surface was white a moment ago, so the corner check that follows also shows that a
  // cover paints over everything left from the one before.
  paintCover(cr, 201, 101, true, 255, 144);
  EXPECT_EQ(pixel(s, 0, 0), 0x121318u);
  // The 48-pixel icon sits at ((201 - 48) / 2, (101 - 48) / 2) = (76, 26).
  bool drawn = false;
  // One pixel that differs from the background is enough, so the icon's artwork can change without
  // touching this test.
  for (int y = 26; y < 74 && !drawn; ++y) {
    for (int x = 76; x < 124 && !drawn; ++x) drawn = pixel(s, x, y) != 0x121318u;
  }
  EXPECT_TRUE(drawn);
  // These three points lie one pixel outside the box, which covers x 76 to 123 and y 26 to 73.
  // They catch an icon that is too large or shifted to the left, right or top.
  EXPECT_EQ(pixel(s, 75, 50), 0x121318u);
  EXPECT_EQ(pixel(s, 124, 50), 0x121318u);
  EXPECT_EQ(pixel(s, 100, 25), 0x121318u);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// The call both reads the variable and writes it back, so each row gives the value expected
// afterwards. The match is exact: lower-case "ffffffff" is not taken as light and is replaced by
// the dark value.
TEST(StartupSplash, ThemeFromTheEnvironment) {
  struct envCase {
    const char* value;  // nullptr: unset
    bool dark;
    const char* after;
  };
  const envCase cases[] = {{nullptr, true, "FF121318"},
                           {"FFFFFFFF", false, "FFFFFFFF"},
                           {"ffffffff", true, "FF121318"},
                           {"FF000000", true, "FF121318"}};
  for (const auto& c : cases) {
    // The environment belongs to the whole process, so each row sets or clears the variable itself
    // and the test clears it at the end.
    if (c.value) {
      ::setenv(kBackgroundVariable, c.value, 1);
    } else {
      ::unsetenv(kBackgroundVariable);
    }
    EXPECT_EQ(startupThemeFromEnvironment(), c.dark) << (c.value ? c.value : "unset");
    EXPECT_STREQ(std::getenv(kBackgroundVariable), c.after);
  }
  ::unsetenv(kBackgroundVariable);
}

TEST(Document, KeyVersionLogoAndStartupMarker) {
  // A long run of one letter is unlikely to turn up elsewhere in the page, which lets the find and
  // rfind comparison below count the key's occurrences.
  const std::string key(48, 'a');
  std::string doc = desktopDocument(key);
  // A placeholder still in the text would mean that a part of the page was not filled in.
  EXPECT_EQ(doc.find("__KEY__"), std::string::npos);
  EXPECT_EQ(doc.find("__ICON__"), std::string::npos);
  EXPECT_EQ(doc.find("/*APP*/"), std::string::npos);
  EXPECT_EQ(doc.find("/*SHARED*/"), std::string::npos);
  EXPECT_NE(doc.find("murvane('" + key + "'"), std::string::npos);
  EXPECT_EQ(doc.find(key), doc.rfind(key)) << "the key stands in the main script only";
  EXPECT_NE(doc.find("const VERSION = '1.8.0'"), std::string::npos);
  EXPECT_NE(doc.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_NE(doc.find("const ACTIONS = {"), std::string::npos);
  // Under this policy the page can load nothing from outside, so its icon, styles and scripts have
  // to stand in the document itself.
  EXPECT_NE(doc.find("content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
                     "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\""),
            std::string::npos);
  EXPECT_NE(doc.find("<html lang=\"zh-CN\">"), std::string::npos);

  std::string dark = startupDocument(key, true);
  EXPECT_NE(dark.find("<html lang=\"zh-CN\" data-startup=\"native\">"), std::string::npos);
  std::string light = startupDocument(key, false);
  EXPECT_NE(light.find("<html lang=\"zh-CN\" data-startup=\"native\" class=\"light\">"),
            std::string::npos);
  // The startup tag has to replace the plain opening tag; a second html tag beside it would pass
  // the check above but fail here.
  EXPECT_EQ(light.find("<html lang=\"zh-CN\">"), std::string::npos);
}

TEST(Vocabulary, OneTableForThePageAndTheTray) {
  const auto& v = desktopVocabulary();
  // Compared as a whole set, so adding or removing a window action has to be matched here.
  EXPECT_EQ(v.window, (std::set<std::string, std::less<>>{"rect", "focus", "theme", "folder",
                                                          "picker", "firstFrame"}));
  EXPECT_TRUE(servedInOrder("pullPhone"));
  EXPECT_TRUE(servedInOrder("cancelPhone"));
  EXPECT_TRUE(servedInOrder("dropPreview"));
  EXPECT_FALSE(servedInOrder("snapshot"));
  EXPECT_TRUE(windowAction("picker"));
  EXPECT_FALSE(windowAction("drop"));
  EXPECT_EQ(v.refused, (std::set<std::string, std::less<>>{"drop", "nativeWindow"}));
  EXPECT_EQ(v.neverSent.size(), 4u);
  // The closed list of field names that an action may carry. A new field goes in here too, or the
  // loop below fails with the action's name.
  const std::set<std::string> fields = {"Seq",         "Action",      "ID",    "Address", "State",
                                        "Value",       "Alias",       "Token", "Mask",    "Version",
                                        "PeerVersion", "ListVersion", "Flag",  "Whole",   "IDs",
                                        "Files",       "Rect"};
  // The window and in-order names must be real actions, while the never-sent names must not be, so
  // the lists cannot drift away from the table.
  for (const auto& name : v.window) EXPECT_TRUE(v.actions.count(name)) << name;
  for (const auto& name : v.inOrder) EXPECT_TRUE(v.actions.count(name)) << name;
  for (const auto& name : v.neverSent) EXPECT_FALSE(v.actions.count(name)) << name;
  for (const auto& [name, a] : v.actions) {
    for (const auto& f : a.fields) EXPECT_TRUE(fields.count(f)) << name << ": " << f;
    EXPECT_FALSE(a.answer.empty()) << name;
  }
  // A vector compares in order, so the sequence of the fields is fixed as well as their names.
  EXPECT_EQ(v.actions.at("picker").fields,
            (std::vector<std::string>{"ID", "Version", "PeerVersion", "ListVersion", "Value"}));
  // A lower bound, so new actions can be added without editing the number.
  EXPECT_GE(v.actions.size(), 55u);
}

app::sendNoticeTarget noticeWith(void (*fill)(app::sendNoticeTarget&)) {
  app::sendNoticeTarget t;
  fill(t);
  return t;
}

TEST(NoticeTarget, TextTestAndValidity) {
  struct targetCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*fill)(app::sendNoticeTarget&);
    bool valid;
  };
  // Group alone does not make a target valid, but one History entry does. Limits are tried on both
  // sides: 256 entries or 256 bytes pass, 257 fail. Blanks are refused at the ends, the
  // ideographic space included, but allowed inside. The NUL row gives its length explicitly, since
  // a plain literal would stop at "a".
  const targetCase cases[] = {
      {"batch", [](auto& t) { t.Batch = "b1"; }, true},
      {"history only", [](auto& t) { t.History = {"x"}; }, true},
      {"256 history entries", [](auto& t) { t.History.assign(256, "h"); }, true},
      {"257 history entries", [](auto& t) { t.History.assign(257, "h"); }, false},
      {"group only", [](auto& t) { t.Group = 9; }, false},
      {"nothing", [](auto&) {}, false},
      {"trailing blank", [](auto& t) { t.Batch = "b1 "; }, false},
      {"leading ideographic space", [](auto& t) { t.WaitID = "\u3000w"; }, false},
      {"inner blank", [](auto& t) { t.DraftID = "a b"; }, true},
      {"CR", [](auto& t) { t.DeliveryID = "a\rb"; }, false},
      {"NUL", [](auto& t) { t.Batch = std::string("a\0b", 3); }, false},
      {"invalid UTF-8", [](auto& t) { t.Batch = "\xff"; }, false},
      {"256 bytes", [](auto& t) { t.Batch = std::string(256, 'x'); }, true},
      {"257 bytes", [](auto& t) { t.Batch = std::string(257, 'x'); }, false},
      {"empty history entry",
       [](auto& t) {
         t.Batch = "b";
         t.History = {""};
       },
       false},
      {"unicode", [](auto& t) { t.Batch = "批次"; }, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validNoticeTarget(noticeWith(c.fill)), c.valid) << c.name;
  }
}

TEST(WindowEnvironment, TheBackgroundVariableOnceAndLast) {
  // Two entries carry the exact name and must both go; the one whose name merely starts the same
  // way, with an S before the equals sign, must stay.
  std::string a = "PATH=/bin", b = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FFFFFFFF", c = "HOME=/root",
              d = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=x", e = "WEBVIEW2_DEFAULT_BACKGROUND_COLORS=1";
  // Laid out like environ: pointers into live strings, closed by a null pointer. The strings have
  // to outlive the calls.
  std::vector<char*> env = {a.data(), b.data(), c.data(), d.data(), e.data(), nullptr};
  auto dark = windowEnvironment(env.data(), true);
  EXPECT_EQ(dark, (std::vector<std::string>{"PATH=/bin", "HOME=/root",
                                            "WEBVIEW2_DEFAULT_BACKGROUND_COLORS=1",
                                            "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FF121318"}));
  auto light = windowEnvironment(env.data(), false);
  EXPECT_EQ(light.back(), "WEBVIEW2_DEFAULT_BACKGROUND_COLOR=FFFFFFFF");
  // Three inherited entries are kept and one is added.
  EXPECT_EQ(light.size(), 4u);
}

}  // namespace
}  // namespace murvane::desktop

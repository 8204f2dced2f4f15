// The picker's naming rules as tables: display names, namesake hints, the
// shortcut table with its key labels, status words, list lines,
// channelName and confirmationHint.
#include "app/send/picker_labels.h"

#include <gtest/gtest.h>

namespace murvane::app {
namespace {

// By default source is false, which makes a send row; true makes a pull row, whose platform word
// stays in the name.
pickerRow row(std::string id, std::string label, std::string platform = "", bool source = false) {
  pickerRow r;
  r.ID = std::move(id);
  r.Label = std::move(label);
  r.Platform = std::move(platform);
  r.source = source;
  return r;
}

// The table brackets the switch in length: seven code points lose the first, eight lose the first
// two. The Chinese id has nine and starts at its fourth, which shows that code points are counted,
// not bytes.
TEST(PickerLabels, ShortID) {
  struct tc {
    std::string id, want;
  } cases[] = {
      {"", "…"},
      {"a", "…"},
      {"abc", "…bc"},
      {"abcdef", "…bcdef"},
      {"abcdefg", "…bcdefg"},
      {"f91a2b3c", "…1a2b3c"},
      {"设备一二三四五六七", "…二三四五六七"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickerShortID(c.id), c.want) << c.id;
}

// Labels with NULs carry an explicit length, since a plain literal would end at the first one. The
// platform word goes only behind a cut id ending and only in the same case. With an empty id,
// "Name · …" stays whole although it ends like a short id.
TEST(PickerLabels, DisplayName) {
  struct tc {
    const char* what;
    pickerRow r;
    std::string want;
  } cases[] = {
      {"send row cuts short id and platform",
       row("f91a2b3c", "Office PC windows · …1a2b3c", "windows"), "Office PC"},
      {"pull row keeps the platform word",
       row("f91a2b3c", "Office PC windows · …1a2b3c", "windows", true), "Office PC windows"},
      {"full id ending", row("f91a2b3c", "Pixel android · f91a2b3c", "android"), "Pixel"},
      {"no id ending keeps platform, collapses space",
       row("f91a2b3c", "  Office \t PC   windows ", "windows"), "Office PC windows"},
      {"platform differs in case is kept", row("f91a2b3c", "Box Windows · …1a2b3c", "windows"),
       "Box Windows"},
      {"blanks and NULs give the id", row("dev-1", std::string(" \0 \0", 4)), "dev-1"},
      {"NUL inside is a blank", row("x", std::string("A\0B", 3)), "A B"},
      {"empty id cuts nothing", row("", "Name · …"), "Name · …"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.r), c.want) << c.what;
}

// In the first case the windows cd34ef, 2cd34e and 12cd34 are the same for both ids; three points
// back, b12cd3 and z12cd3 differ. Identical ids stay equal in every window and fall back to the
// full id.
TEST(PickerLabels, NamesakeHints) {
  struct tc {
    const char* what;
    std::vector<pickerRow> rows;
    std::vector<std::string> hints;
  } cases[] = {
      {"case-only namesakes slide until they differ",
       {row("ab12cd34ef", "Pixel"), row("zz12cd34ef", "pixel")},
       {"b12cd3", "z12cd3"}},
      {"different names get no hint", {row("a1", "One"), row("a2", "Two")}, {"", ""}},
      {"short ids show whole", {row("abc", "P"), row("abd", "P")}, {"abc", "abd"}},
      {"identical ids take the full id",
       {row("same-id-123", "P"), row("same-id-123", "P"), row("same-id-123", "P")},
       {"same-id-123", "same-id-123", "same-id-123"}},
      {"last six differ at once",
       {row("aaaa111111", "P"), row("aaaa222222", "P")},
       {"111111", "222222"}},
  };
  for (auto& c : cases) {
    // The snapshot keeps the order of the rows, so hints can be compared by position.
    auto snap = newPickerSnapshot(c.rows, false);
    for (size_t i = 0; i < c.hints.size(); ++i) {
      EXPECT_EQ(snap.rows[i].hint, c.hints[i]) << c.what << " row " << i;
    }
  }
}

TEST(PickerLabels, ShortcutsKeyLabelsAndLines) {
  std::vector<pickerRow> rows = {row("id-aaaaaa", "A"), row("id-bbbbbb", "B"),
                                 row("id-cccccc", "C"), row("id-dddddd", "D"),
                                 row("id-eeeeee", "E")};
  // Two rows claim 3, so its slot becomes -1 and neither gets a Ctrl label.
  rows[0].Number = 3;
  rows[1].Number = 3;
  rows[2].Number = 4;
  rows[2].Online = true;
  // A number above 9 has no slot in the table and shows as it is.
  rows[3].Number = 12;
  rows[4].Number = 5;
  // This row still fills slot 5 with 5, its index plus one, but keyLabel withholds Ctrl because it
  // is disabled.
  rows[4].disabled = true;
  auto snap = newPickerSnapshot(rows, true);
  EXPECT_EQ(snap.shortcuts[3], -1);
  EXPECT_EQ(snap.shortcuts[4], 3);
  EXPECT_EQ(snap.shortcuts[5], 5);
  EXPECT_EQ(snap.shortcuts[1], 0);
  EXPECT_EQ(snap.keyLabel(0, "+"), "3");
  EXPECT_EQ(snap.keyLabel(1, " + "), "3");
  EXPECT_EQ(snap.keyLabel(2, "+"), "Ctrl+4");
  EXPECT_EQ(snap.keyLabel(2, " + "), "Ctrl + 4");
  EXPECT_EQ(snap.keyLabel(3, "+"), "12");
  EXPECT_EQ(snap.keyLabel(4, "+"), "5");
  EXPECT_EQ(snap.line(2), "  Ctrl+4     在线     C");
  EXPECT_EQ(snap.line(4), "  5     已失效     E");

  // Neither row sets a Number, so the label is 0. The names differ only in case, which is enough
  // to bring out the hint.
  auto pair = newPickerSnapshot({row("ab12cd34ef", "Pixel"), row("zz12cd34ef", "pixel")}, false);
  EXPECT_EQ(pair.line(0), "  0     离线     Pixel · b12cd3");
}

// The first four cases also set flags of lower rank, so swapping the checks in status would show
// up here: an online default row, for instance, must read as online.
TEST(PickerLabels, Status) {
  struct tc {
    const char* what;
    bool disabled, checking, online, isDefault;
    std::string reason, want;
  } cases[] = {
      {"disabled with reason", true, false, true, false, "通道冲突", "通道冲突"},
      {"disabled online", true, true, true, true, "", "已失效"},
      {"checking", false, true, true, true, "", "确认中"},
      {"online", false, false, true, true, "", "在线"},
      {"default offline", false, false, false, true, "", "默认离线"},
      {"offline", false, false, false, false, "", "离线"},
  };
  for (const auto& c : cases) {
    pickerRow r;
    r.disabled = c.disabled;
    r.checking = c.checking;
    r.Online = c.online;
    r.isDefault = c.isDefault;
    r.reason = c.reason;
    EXPECT_EQ(status(r), c.want) << c.what;
  }
}

// The a, b, c literal is split because a hex escape takes in every hex digit after it: \x01b would
// be one character. U+200B, U+200E, U+2066, U+FEFF and U+00AD are format characters, U+0085 and
// U+009F are controls, and U+3000 goes as white space.
TEST(PickerLabels, ChannelName) {
  struct tc {
    std::string in, want;
  } cases[] = {
      {"", "设备"},
      {"\u200b\u200b", "设备"},
      {"A\u200bB", "A B"},
      {"  Office\t\nPC  ", "Office PC"},
      {"a\x01"
       "b\x7f"
       "c",
       "a b c"},
      {"x\u0085y\u009fz", "x y z"},
      {"L\u200eR\u2066I\ufeffB", "L R I B"},
      {"soft\u00adhyphen", "soft hyphen"},
      {"全角\u3000空格", "全角 空格"},
      {std::string("nul\0byte", 8), "nul byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(channelName(c.in), c.want) << c.in;
}

protocol::DeviceInfo device(std::string id, std::string name) {
  protocol::DeviceInfo d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  return d;
}

// Alone, ab12cd34ef gives its last six points, cd34ef; beside the namesake zz12cd34ef the window
// moves three points back to b12cd3. An alias replaces the other device's name before the
// comparison, so pixel turns Phone into a namesake and Work stops Pixel from being one. A name
// equal to the id and an empty name both become 设备. The target's own entry in the list is skipped.
TEST(PickerLabels, ConfirmationHint) {
  struct tc {
    const char* what;
    std::vector<protocol::DeviceInfo> devices;
    std::map<std::string, std::string> aliases;
    protocol::DeviceInfo target;
    std::string want;
  } cases[] = {
      {"no namesake: short id",
       {device("zz12cd34ef", "Other")},
       {},
       device("ab12cd34ef", "Pixel"),
       "…cd34ef"},
      {"empty id", {}, {}, device("", "Pixel"), "自动选择"},
      {"namesake by case folding",
       {device("ab12cd34ef", "Pixel"), device("zz12cd34ef", "PIXEL")},
       {},
       device("ab12cd34ef", "Pixel"),
       "…b12cd3"},
      {"an alias makes a namesake",
       {device("zz12cd34ef", "Phone")},
       {{"zz12cd34ef", "pixel"}},
       device("ab12cd34ef", "Pixel"),
       "…b12cd3"},
      {"an alias removes a namesake",
       {device("zz12cd34ef", "Pixel")},
       {{"zz12cd34ef", "Work"}},
       device("ab12cd34ef", "Pixel"),
       "…cd34ef"},
      {"nameless devices are namesakes as 设备",
       {device("zz12cd34ef", "zz12cd34ef")},
       {},
       device("ab12cd34ef", ""),
       "…b12cd3"},
      {"the full id as hint gives the short id",
       {device("abc", "P")},
       {},
       device("abc", "P"),
       "…bc"},
      {"format characters ignored in the comparison",
       {device("zz12cd34ef", "Pi\u200bxel")},
       {},
       device("ab12cd34ef", "Pi xel"),
       "…b12cd3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirmationHint(c.devices, c.aliases, c.target), c.want) << c.what;
  }
  // Identical ids among namesakes: the hint would be the id itself.
  EXPECT_EQ(confirmationHint({device("same", "P")}, {}, device("same", "P")), "…ame");
}

}  // namespace
}  // namespace murvane::app

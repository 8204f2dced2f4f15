#include "config/hotkeys.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/config_json.h"
#include "config/store.h"
#include "config/test_util.h"
#include "core/json.h"

namespace murvane::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

struct GrammarCase {
  const char* text;
  const char* canonical;  // nullptr when refused
  const char* error;      // the exact message when refused
};

TEST(ParseShortcut, Table) {
  const GrammarCase cases[] = {
      {"Ctrl+Shift+V", "Ctrl+Shift+V", nullptr},
      {"ctrl+alt+v", "Ctrl+Alt+V", nullptr},
      {"F7", "F7", nullptr},
      {"Shift+Ctrl+F5", "Ctrl+Shift+F5", nullptr},
      {"Shift+PageUp", "Shift+PageUp", nullptr},
      {"shift+arrowdown", "Shift+Down", nullptr},
      {"Shift+Home", "Shift+Home", nullptr},
      {"Alt+NUMPAD5", "Alt+Numpad5", nullptr},
      {"Ctrl+ArrowLeft", "Ctrl+Left", nullptr},
      {"Ctrl+Left", "Ctrl+Left", nullptr},    // an arrow key here, not a mouse button
      {"Ctrl+Right", "Ctrl+Right", nullptr},  // likewise
      {"Alt+Space", "Alt+Space", nullptr},
      {"control + shift + numpadadd", "Ctrl+Shift+NumpadAdd", nullptr},
      {"Alt+`", "Alt+Backquote", nullptr},
      {"Ctrl+Alt+\\", "Ctrl+Alt+Backslash", nullptr},
      {"Ctrl+/", "Ctrl+Slash", nullptr},
      {"Alt+.", "Alt+Period", nullptr},
      {"Ctrl+-", "Ctrl+Minus", nullptr},
      {" Alt + Quote ", "Alt+Quote", nullptr},
      {"Ctrl+Shift+A", "Ctrl+Shift+A", nullptr},
      {"Ctrl+B", "Ctrl+B", nullptr},
      {"Ctrl+V", nullptr, "不能占用常用编辑快捷键"},
      {"ctrl+c", nullptr, "不能占用常用编辑快捷键"},
      {"Ctrl+Z", nullptr, "不能占用常用编辑快捷键"},
      {"Shift+A", nullptr, "快捷键需要 Ctrl 或 Alt 修饰键"},
      {"K", nullptr, "快捷键需要 Ctrl 或 Alt 修饰键"},
      {"Shift+Space", nullptr, "快捷键需要 Ctrl 或 Alt 修饰键"},
      {"Shift+Numpad1", nullptr, "快捷键需要 Ctrl 或 Alt 修饰键"},
      {"Ctrl++K", nullptr, "不支持的快捷键按键: "},
      {"Ctrl+Ctrl+A", nullptr, "重复的修饰键: Ctrl"},
      {"Ctrl+control+A", nullptr, "重复的修饰键: control"},
      {"Ctrl+A+B", nullptr, "重复的触发键: B"},
      {"Ctrl+A+nonsense", nullptr, "重复的触发键: nonsense"},
      {"Ctrl+MouseLeft", nullptr, "不支持的快捷键按键: MouseLeft"},
      {"Ctrl+Tab", nullptr, "不支持的快捷键按键: Tab"},
      {"Ctrl+F13", nullptr, "不支持的快捷键按键: F13"},
      {"Ctrl+Numpad10", nullptr, "不支持的快捷键按键: Numpad10"},
      {"Ctrl+Alt", nullptr, "请指定快捷键按键"},
      {"", nullptr, "不支持的快捷键按键: "},
  };
  for (const auto& c : cases) {
    auto spec = ParseShortcut(c.text);
    if (c.canonical != nullptr) {
      ASSERT_TRUE(spec.has_value()) << c.text << ": " << spec.error().message();
      EXPECT_EQ(spec->Canonical(), c.canonical) << c.text;
      EXPECT_FALSE(spec->IsMouse()) << c.text;
    } else {
      ASSERT_FALSE(spec.has_value()) << c.text;
      EXPECT_EQ(spec.error().message(), c.error) << c.text;
    }
  }
}

TEST(ParseShortcut, VirtualKeyCodes) {
  struct Case {
    const char* text;
    uint32_t code;
  };
  const Case cases[] = {
      {"Ctrl+K", 0x4B},
      {"Ctrl+7", 0x37},
      {"F1", 0x70},
      {"F12", 0x7B},
      {"Alt+Numpad0", 0x60},
      {"Alt+Numpad9", 0x69},
      {"Shift+Left", 0x25},
      {"Shift+Up", 0x26},
      {"Shift+Right", 0x27},
      {"Shift+Down", 0x28},
      {"Shift+PageUp", 0x21},
      {"Shift+PageDown", 0x22},
      {"Shift+End", 0x23},
      {"Shift+Home", 0x24},
      {"Alt+Space", 0x20},
      {"Alt+NumpadMultiply", 0x6A},
      {"Alt+NumpadAdd", 0x6B},
      {"Alt+NumpadSubtract", 0x6D},
      {"Alt+NumpadDecimal", 0x6E},
      {"Alt+NumpadDivide", 0x6F},
      {"Alt+;", 0xBA},
      {"Alt+=", 0xBB},
      {"Alt+,", 0xBC},
      {"Alt+-", 0xBD},
      {"Alt+.", 0xBE},
      {"Alt+/", 0xBF},
      {"Alt+`", 0xC0},
      {"Alt+[", 0xDB},
      {"Alt+\\", 0xDC},
      {"Alt+]", 0xDD},
      {"Alt+'", 0xDE},
  };
  for (const auto& c : cases) {
    auto spec = ParseShortcut(c.text);
    ASSERT_TRUE(spec.has_value()) << c.text << ": " << spec.error().message();
    EXPECT_EQ(spec->VKCode, c.code) << c.text;
  }
}

TEST(ValidateShortcuts, Table) {
  struct Case {
    const char* files;
    const char* clipboard;
    const char* pull;
    ShortcutTexts want;
    const char* error;  // set when refused
  };
  const Case cases[] = {
      {"ctrl+alt+f", " ", "alt+p", {"Ctrl+Alt+F", "", "Alt+P"}, nullptr},
      {"", "", "", {}, nullptr},
      {"Shift+Ctrl+F5",
       "Ctrl+Shift+NUMPAD1",
       "",
       {"Ctrl+Shift+F5", "Ctrl+Shift+Numpad1", ""},
       nullptr},
      {"", "ctrl+alt+p", "ctrl+alt+p", {}, "快捷键不能重复: Ctrl+Alt+P"},
      {"Alt+Control+P", "", "ctrl+alt+p", {}, "快捷键不能重复: Ctrl+Alt+P"},
      {"Ctrl+V", "", "", {}, "快捷键 1: 不能占用常用编辑快捷键"},
      {"", "Shift+A", "", {}, "快捷键 2: 快捷键需要 Ctrl 或 Alt 修饰键"},
      {"", "", "Ctrl+Q+W", {}, "快捷键 3: 重复的触发键: W"},
      {"Ctrl+V", "Ctrl+V", "", {}, "快捷键 1: 不能占用常用编辑快捷键"},  // first failure wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.files) + " | " + c.clipboard + " | " + c.pull);
    auto got = ValidateShortcuts(c.files, c.clipboard, c.pull);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The numbered message still carries the parse error as its cause.
  auto failed = ValidateShortcuts("", "Shift+A", "");
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "快捷键需要 Ctrl 或 Alt 修饰键");
}

TEST(ValidateKeys, Table) {
  struct Case {
    const char* files;
    const char* clipboard;
    const char* drag;
    KeyTexts want;
    const char* error;  // set when refused
  };
  const Case cases[] = {
      {"", "", "alt+mouseright", {"", "", "Alt+MouseRight"}, nullptr},
      {"ctrl+alt+f",
       "Alt+Ctrl+C",
       "control+shift+lbutton",
       {"Ctrl+Alt+F", "Ctrl+Alt+C", "Ctrl+Shift+MouseLeft"},
       nullptr},
      // Keys follow the hotkey grammar here: Ctrl+V and F7 pass.
      {"Ctrl+V", "F7", "", {"Ctrl+V", "F7", ""}, nullptr},
      {"", "", "", {}, nullptr},
      {"", "", "Ctrl+Shift+MouseMiddle", {}, "请分别设置键盘快捷键和鼠标拖拽组合"},
      {"", "", "Ctrl+Alt+K", {}, "请分别设置键盘快捷键和鼠标拖拽组合"},
      {"Alt+MouseLeft", "", "Ctrl+Shift+MouseLeft", {}, "请分别设置键盘快捷键和鼠标拖拽组合"},
      // "Left" is the mouse in this grammar.
      {"", "Ctrl+Left", "", {}, "请分别设置键盘快捷键和鼠标拖拽组合"},
      {"", "Ctrl+MouseMiddle", "", {}, "请分别设置键盘快捷键和鼠标拖拽组合"},
      {"ctrl+alt+k", "Alt+Ctrl+K", "", {}, "文件与剪贴板不能用同一快捷键"},
      {"Ctrl+Tab", "", "", {}, "不支持的热键按键: \"Tab\""},
      {"", "K", "", {}, "热键至少需要包含 Ctrl、Shift 或 Alt 中的一个修饰键"},
      {"", "", " ", {}, "热键不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.files) + " | " + c.clipboard + " | " + c.drag);
    auto got = ValidateKeys(c.files, c.clipboard, c.drag);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// An older file whose drag trigger is a keyboard combination: the load moves
// it to the clipboard shortcut and puts the drag trigger back.
TEST(LegacyKeyboardTrigger, MovedToTheClipboardKeyOnLoad) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    TempDir dir;
    const auto path = dir.path() / "config.json";
    Config c;
    c.DeviceID = "win-0a1b2c3d";
    c.DeviceName = "desk";
    c.Token = "abcdefghijklmnopqrstuvwxyz012345";
    ASSERT_TRUE(c.Normalize().has_value());
    OrderedJson j = ToJson(c);
    j["quick_send_hotkey"] = "ctrl+alt+k";
    j["hotkey_enabled"] = enabled;
    ASSERT_FALSE(j.contains("clipboard_key"));
    WriteText(path, WriteJson(j, {.indent = true, .final_newline = true}));

    auto opened = OpenStore(path, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const Config got = opened->store->Get();
    EXPECT_EQ(got.ClipboardKey, enabled ? "Ctrl+Alt+K" : "");
    EXPECT_FALSE(got.HotkeyEnabled);
    EXPECT_EQ(got.QuickSendHotkey, "Ctrl+Shift+MouseLeft");
    EXPECT_EQ(ReadText(path), EncodeConfig(got));
  }
}

}  // namespace
}  // namespace murvane::config

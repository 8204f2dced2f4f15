#include "desktop/shortcut_saving.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace murvane::desktop {
namespace {

// A shortcut service that stages the next shortcuts, runs the save and
// commits them only when it succeeds, as the tray's does; before the save
// it runs `meanwhile`, the other writer of a race.
struct stagedService {
  config::Config registered;
  int applied = 0;
  std::function<void()> meanwhile;

  Status operator()(const config::Config& next, const std::function<Status()>& save) {
    ++applied;
    const config::Config previous = registered;
    registered = next;  // the new registrations are in place
    if (meanwhile) meanwhile();
    if (auto st = save(); !st) {
      registered = previous;  // rolled back
      return st;
    }
    return Ok();
  }
};

class ShortcutSavingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = config::OpenStore(dir_.path() / "config.json", "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    service_.registered = store_->Get();
    saver_.apply = [this](const config::Config& next, std::function<Status()> save) {
      return service_(next, save);
    };
  }
  std::string Save(const std::string& request) {
    auto st = saveShortcuts(saver_, *store_, request);
    return st ? "" : st.error().message();
  }
  config::Config OnDisk() {
    auto opened = config::OpenStore(dir_.path() / "config.json", "");
    EXPECT_TRUE(opened);
    return opened ? opened->store->Get() : config::Config{};
  }

  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  stagedService service_;
  shortcutSaver saver_;
};

TEST_F(ShortcutSavingTest, RequestsAreCheckedBeforeTheService) {
  struct row {
    const char* name;
    std::string request;
    std::string want;
  };
  const row rows[] = {
      {"a sixth key",
       R"({"files":"","clipboard":"","pull":"","global":false,"confirmed":false,"x":1})",
       "无效的快捷键设置"},
      {"confirmed missing", R"({"files":"","clipboard":"","pull":"","global":false})",
       "无效的快捷键设置"},
      {"pull null", R"({"files":"","clipboard":"","pull":null,"global":false,"confirmed":false})",
       "无效的快捷键设置"},
      {"global as text",
       R"({"files":"","clipboard":"","pull":"","global":"true","confirmed":false})",
       "无效的快捷键设置"},
      {"a key as a number",
       R"({"files":1,"clipboard":"","pull":"","global":false,"confirmed":false})",
       "无效的快捷键设置"},
      {"not JSON", "{files}", "无效的快捷键设置"},
      {"global on without confirmation",
       R"({"files":"ctrl+shift+f","clipboard":"","pull":"","global":true,"confirmed":false})",
       "请先确认全局快捷键可能冲突或误发送"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const config::Config before = OnDisk();
    EXPECT_EQ(Save(r.request), r.want);
    EXPECT_EQ(OnDisk(), before);
  }
  EXPECT_EQ(service_.applied, 0);
}

TEST_F(ShortcutSavingTest, SavesNormalisedAndConfirmsOnlyChangedGlobalSets) {
  const std::string global =
      R"({"files":"ctrl+shift+f","clipboard":"Ctrl+Shift+C","pull":"","global":true,)";
  ASSERT_EQ(Save(global + R"("confirmed":true})"), "");
  config::Config c = OnDisk();
  EXPECT_EQ(c.FilesKey, "Ctrl+Shift+F");
  EXPECT_EQ(c.ClipboardKey, "Ctrl+Shift+C");
  EXPECT_EQ(c.PullKey, "");
  EXPECT_TRUE(c.HotkeysGlobal);
  EXPECT_EQ(service_.registered.FilesKey, "Ctrl+Shift+F");
  // The same global set again needs no confirmation; a changed one does.
  EXPECT_EQ(Save(global + R"("confirmed":false})"), "");
  EXPECT_EQ(Save(R"({"files":"ctrl+shift+g","clipboard":"Ctrl+Shift+C","pull":"","global":true,)"
                 R"("confirmed":false})"),
            "请先确认全局快捷键可能冲突或误发送");
  // Back to window-only never asks.
  EXPECT_EQ(Save(R"({"files":"ctrl+shift+g","clipboard":"","pull":"","global":false,)"
                 R"("confirmed":false})"),
            "");
  EXPECT_FALSE(OnDisk().HotkeysGlobal);
  // Two equal combinations are refused with the grammar's own text.
  EXPECT_NE(Save(R"({"files":"ctrl+shift+g","clipboard":"Ctrl+Shift+G","pull":"","global":false,)"
                 R"("confirmed":false})"),
            "");
}

TEST_F(ShortcutSavingTest, ALostRaceSavesNothingAndRollsTheRegistrationsBack) {
  const config::Config before = store_->Get();
  service_.meanwhile = [this] {
    ASSERT_TRUE(store_->Update([](config::Config& c) { c.FilesKey = "Ctrl+Alt+F"; }));
  };
  EXPECT_EQ(Save(R"({"files":"ctrl+shift+f","clipboard":"","pull":"","global":false,)"
                 R"("confirmed":false})"),
            "快捷键设置已变化，请重新打开设置");
  EXPECT_EQ(OnDisk().FilesKey, "Ctrl+Alt+F");
  EXPECT_EQ(service_.registered.FilesKey, before.FilesKey);

  // A file that cannot be written (its temporary name taken by a folder,
  // which stops root too) rolls back as well.
  service_.meanwhile = nullptr;
  std::filesystem::create_directory(dir_.path() / "config.json.tmp");
  EXPECT_EQ(Save(R"({"files":"ctrl+shift+f","clipboard":"","pull":"","global":false,)"
                 R"("confirmed":false})"),
            "无法保存快捷键设置，请检查配置文件权限");
  EXPECT_EQ(service_.registered.FilesKey, before.FilesKey);
  EXPECT_EQ(OnDisk().FilesKey, "Ctrl+Alt+F");
  std::filesystem::remove(dir_.path() / "config.json.tmp");

  // Without a shortcut service nothing is tried.
  saver_.apply = nullptr;
  EXPECT_EQ(Save(R"({"files":"","clipboard":"","pull":"","global":false,"confirmed":false})"),
            "快捷键服务不可用");
}

}  // namespace
}  // namespace murvane::desktop

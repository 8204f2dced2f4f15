#include "desktop/drop_preview.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace murvane::desktop {
namespace {

struct shown {
  std::string edge;
  int64_t percent;
  bool visible;
  friend bool operator==(const shown&, const shown&) = default;
};

class DropPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = config::OpenStore(dir_.path() / "config.json", "");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    ASSERT_TRUE(store_->Update([](config::Config& c) { c.DropPosition = {"top", 30}; }));
    store_->OnChange([this](const config::Config&) { ++writes_; });
  }
  // The answer as text: its JSON, or "error: " and the message.
  std::string Apply(std::string state, std::string edge = "", int64_t percent = 0) {
    app::command cmd;
    cmd.Action = "dropPreview";
    cmd.State = std::move(state);
    cmd.Value = std::move(edge);
    cmd.Mask = percent;
    auto r = preview_.apply(*store_, cmd);
    return r ? r->dump() : "error: " + r.error().message();
  }

  murvane::testing::TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::vector<shown> shows_;
  int writes_ = 0;
  desktopDropPreview preview_{[this](const config::DropPosition& p, bool on) {
    shows_.push_back({p.edge, p.percent, on});
  }};
};

TEST_F(DropPreviewTest, StatesInOrder) {
  const std::string invalid = "error: 投递浮窗位置无效，请重新打开位置设置";
  struct row {
    const char* name;
    std::string state, edge;
    int64_t percent;
    std::string want;
    int writes;    // store writes so far
    size_t shows;  // show calls so far
  };
  const row rows[] = {
      {"end while idle", "end", "", 0, "null", 0, 0},
      {"move while idle", "move", "left", 10, invalid, 0, 0},
      {"begin", "begin", "", 0, R"({"edge":"top","percent":30})", 0, 1},
      {"move", "move", "top", 40, "null", 0, 2},
      {"begin again keeps the unsaved position", "begin", "", 0, R"({"edge":"top","percent":40})",
       0, 2},
      {"move 101", "move", "top", 101, invalid, 0, 2},
      {"move -1", "move", "top", -1, invalid, 0, 2},
      {"an edge in capitals", "step", "Left", 10, invalid, 0, 2},
      {"an unknown state", "jump", "top", 10, invalid, 0, 2},
      {"save", "save", "", 0, R"({"edge":"top","percent":40})", 1, 2},
      {"save unchanged writes nothing", "save", "", 0, R"({"edge":"top","percent":40})", 1, 2},
      {"a new edge starts at 50", "step", "left", 80, R"({"edge":"left","percent":50})", 2, 3},
      {"down 1%", "step", "left", 51, R"({"edge":"left","percent":51})", 3, 4},
      {"end", "end", "", 0, R"({"edge":"left","percent":51})", 3, 5},
      {"end again", "end", "", 0, "null", 3, 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Apply(r.state, r.edge, r.percent), r.want);
    EXPECT_EQ(writes_, r.writes);
    EXPECT_EQ(shows_.size(), r.shows);
  }
  EXPECT_EQ(shows_.back(), (shown{"left", 51, false}));
  EXPECT_FALSE(preview_.active());
  EXPECT_EQ(store_->Get().DropPosition, (config::DropPosition{"left", 51}));
}

TEST_F(DropPreviewTest, AFailedSaveKeepsThePreview) {
  ASSERT_EQ(Apply("begin"), R"({"edge":"top","percent":30})");
  std::filesystem::create_directory(dir_.path() / "config.json.tmp");
  EXPECT_EQ(Apply("step", "bottom", 0), "error: 投递浮窗位置保存失败，请检查配置文件写入权限");
  EXPECT_TRUE(preview_.active());
  std::filesystem::remove(dir_.path() / "config.json.tmp");
  EXPECT_EQ(Apply("save"), R"({"edge":"bottom","percent":50})");
  EXPECT_EQ(store_->Get().DropPosition, (config::DropPosition{"bottom", 50}));

  desktopDropPreview none(nullptr);
  app::command begin;
  begin.State = "begin";
  auto r = none.apply(*store_, begin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "投递浮窗不可用");
}

}  // namespace
}  // namespace murvane::desktop

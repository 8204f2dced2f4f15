#include "receiver/delivery.h"

#include <regex>

#include <gtest/gtest.h>

#include "clipboard/image_testing.h"
#include "receiver/test_util.h"

namespace murvane::receiver {
namespace {

using namespace std::chrono_literals;
using testing::Names;

class DeliveryTest : public testing::AggregatorFixture {};

TEST_F(DeliveryTest, TextGoesToTheClipboardAndIsNotEchoed) {
  Make();
  const std::string text = "first line\r\nsecond line " + std::string(60, 'x');
  ASSERT_TRUE(Push(Meta("t", 0, 1, "text"), text));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const DeliveryEvent& ev = events[0];
  EXPECT_EQ(ev.WrittenAs, "text");
  EXPECT_FALSE(ev.Err);
  EXPECT_EQ(ev.TextPreview, "first line  second line " + std::string(36, 'x') + "...");
  EXPECT_EQ(ev.HistoryText, text);  // a share keeps its whole text for the history
  EXPECT_TRUE(ev.Paths.empty());
  auto content = clip_->Read();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Kind, "text");
  EXPECT_EQ(content->Text, text);
  EXPECT_TRUE(guard_.IsSuppressed(content->Hash));
  EXPECT_EQ(FormatNotification(ev).first, "Murvane 已写入文本");
}

TEST_F(DeliveryTest, PairingMaterialGetsNoPreview) {
  config_.Update([](config::Config& c) { c.Token = "s3cret-token"; });
  Make();
  for (std::string text : {"token is s3cret-token", "open MURVANE://Pair?x=1"}) {
    ASSERT_TRUE(Push(Meta("p" + std::to_string(text.size()), 0, 1, "text"), text));
  }
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const DeliveryEvent& ev : events) {
    EXPECT_EQ(ev.WrittenAs, "text");
    EXPECT_TRUE(ev.TextPreview.empty());
    EXPECT_TRUE(ev.HistoryText.empty());
    EXPECT_EQ(FormatNotification(ev).second, "收到来自 Pixel 的文本（局域网直连），已写入剪贴板");
  }
}

TEST_F(DeliveryTest, DisabledClipboardOnlySaves) {
  config_.Update([](config::Config& c) { c.DisableClipboardWrite = true; });
  Make();
  const uint32_t before = clip_->Sequence();
  ASSERT_TRUE(Push(Meta("t", 0, 1, "text"), "keep me"));
  ASSERT_TRUE(Push(Meta("f", 0, 2), "zero"));
  ASSERT_TRUE(Push(Meta("f", 1, 2), "one"));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(clip_->Sequence(), before);
  EXPECT_EQ(events[0].WrittenAs, "saved");
  ASSERT_EQ(events[0].Paths.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(events[0].Paths[0]).filename().string(),
                               std::regex(R"(Murvane-\d{8}-\d{6}\.txt)")));
  EXPECT_EQ(testing::ReadText(events[0].Paths[0]), "keep me");
  EXPECT_EQ(FormatNotification(events[0]).first, "Murvane 已保存收件");
  EXPECT_EQ(events[1].WrittenAs, "saved");
  EXPECT_EQ(events[1].Paths.size(), 2u);
}

TEST_F(DeliveryTest, SingleImage) {
  const Bytes png = clipboard::testing::PngOf(
      clipboard::testing::MakeImage(2, 1, {255, 0, 0, 255, 0, 0, 255, 255}));
  const std::string png_text(png.begin(), png.end());
  struct Case {
    std::string mode;
    std::string body;
    std::string written;
    std::string clipboard_kind;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"bitmap", png_text, "bitmap", "image", "Murvane 已写入图片"},
      {"file", png_text, "files", "files", "Murvane 已写入图片文件"},
      {"bitmap", "not a picture", "files", "files", "Murvane 已写入图片文件"},
  };
  Make();
  int n = 0;
  for (const Case& c : cases) {
    config_.Update([&](config::Config& cfg) { cfg.SingleImageMode = c.mode; });
    ASSERT_TRUE(Push(Meta("img" + std::to_string(n++), 0, 1, "image", "p.png"), c.body));
    auto events = Events();
    ASSERT_EQ(events.size(), static_cast<size_t>(n));
    const DeliveryEvent& ev = events.back();
    EXPECT_EQ(ev.WrittenAs, c.written) << c.mode << " " << c.body.size();
    EXPECT_FALSE(ev.Err);
    auto content = clip_->Read();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->Kind, c.clipboard_kind);
    EXPECT_TRUE(guard_.IsSuppressed(content->Hash)) << c.mode;
    EXPECT_EQ(FormatNotification(ev).first, c.title);
  }
}

TEST_F(DeliveryTest, ClipboardFailureStillDeliversTheItems) {
  Make();
  memory_->SetFaultForTesting([](std::string_view op, uint32_t) -> std::optional<Error> {
    if (op == "set") {
      return Error("clipboard busy");
    }
    return std::nullopt;
  });
  auto taken = Push(Meta("f", 0, 1, "file", "a.txt"), "body");
  ASSERT_TRUE(taken);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].Err);
  EXPECT_EQ(FormatNotification(events[0]).first, "Murvane 剪贴板写入失败");
  EXPECT_TRUE(fs::exists(receive_dir_ / "a.txt"));
}

TEST(FormatNotification, EveryRow) {
  auto event = [](std::string written, int count, std::string kind, bool partial, size_t paths) {
    DeliveryEvent ev;
    ev.FromDeviceName = "Pixel";
    ev.Mode = "lan";
    ev.WrittenAs = std::move(written);
    ev.Count = count;
    ev.Kind = std::move(kind);
    ev.Partial = partial;
    ev.Paths.assign(paths, "/r/x");
    return ev;
  };
  struct Case {
    DeliveryEvent ev;
    std::string title;
    std::string body;
  };
  std::vector<Case> cases;
  {
    DeliveryEvent ev = event("files", 2, "file", false, 2);
    ev.Err = Error("clipboard busy");
    cases.push_back({ev, "Murvane 剪贴板写入失败",
                     "收到来自 Pixel 的内容（局域网直连），但写入剪贴板失败：clipboard busy"});
  }
  cases.push_back({event("saved", 3, "file", true, 2), "Murvane 已保存部分文件",
                   "来自 Pixel 的 3 项已保存（局域网直连），未写入剪贴板"});
  cases.push_back(
      {event("saved", 1, "text", false, 0), "Murvane 已收到内容", "未写入剪贴板，请核对本机记录"});
  cases.push_back({event("saved", 2, "file", false, 2), "Murvane 已保存收件",
                   "来自 Pixel 的 2 项已保存（局域网直连），未写入剪贴板"});
  {
    DeliveryEvent ev = event("text", 1, "text", false, 0);
    ev.TextPreview = "hello";
    cases.push_back({ev, "Murvane 已写入文本", "收到来自 Pixel 的文本（局域网直连）：hello"});
  }
  cases.push_back({event("text", 1, "text", false, 0), "Murvane 已写入文本",
                   "收到来自 Pixel 的文本（局域网直连），已写入剪贴板"});
  cases.push_back({event("bitmap", 1, "image", false, 1), "Murvane 已写入图片",
                   "收到来自 Pixel 的 1 张图片（局域网直连），已写入位图可直接 Ctrl+V"});
  cases.push_back({event("files", 1, "image", false, 1), "Murvane 已写入图片文件",
                   "收到来自 Pixel 的 1 张图片（局域网直连），已按文件写入剪贴板"});
  cases.push_back({event("files", 2, "image", true, 2), "Murvane 已写入剪贴板",
                   "收到来自 Pixel 的 2 张图片（局域网直连）（部分超时代收），已写入剪贴板"});
  cases.push_back({event("files", 3, "video", false, 3), "Murvane 已写入剪贴板",
                   "收到来自 Pixel 的 3 个视频（局域网直连），已写入剪贴板"});
  cases.push_back({event("files", 2, "mixed", false, 2), "Murvane 已写入剪贴板",
                   "收到来自 Pixel 的 2 个文件（局域网直连），已写入剪贴板"});
  // Sender and channel labels.
  for (auto [mode, label] :
       std::vector<std::pair<std::string, std::string>>{{"p2p", "P2P 国内直连"},
                                                        {"offline", "离线暂存"},
                                                        {"stream", "公网加速中转"},
                                                        {"relay-v9", "公网加速中转"}}) {
    DeliveryEvent ev = event("files", 1, "file", false, 1);
    ev.Mode = mode;
    ev.FromDeviceName.clear();
    cases.push_back({ev, "Murvane 已写入剪贴板",
                     "收到来自 其他设备 的 1 个文件（" + label + "），已写入剪贴板"});
  }
  for (const Case& c : cases) {
    auto [title, body] = FormatNotification(c.ev);
    EXPECT_EQ(title, c.title) << c.body;
    EXPECT_EQ(body, c.body);
  }
}

TEST(PreviewText, Table) {
  EXPECT_EQ(previewText("  a\r\nb \n"), "a  b");
  EXPECT_EQ(previewText(std::string(60, 'x')), std::string(60, 'x'));
  std::string cjk;
  for (int i = 0; i < 61; ++i) {
    cjk += "字";
  }
  std::string want;
  for (int i = 0; i < 60; ++i) {
    want += "字";
  }
  EXPECT_EQ(previewText(cjk), want + "...");
}

}  // namespace
}  // namespace murvane::receiver

// The transfer page's rows of requests without a task: phases, targets,
// order, the batches bound to rows and the draft being restored.
#include "app/send/send_display.h"

#include "app/send/flow_state_test_util.h"

namespace murvane::app {
namespace {

using testing::FlowStateTest;
using namespace std::chrono_literals;

class SendDisplayTest : public FlowStateTest {
 protected:
  std::string SaveDraft(const std::string& text, const std::string& display = "") {
    draftSource s;
    s.auth = store_->Network();
    s.peer = kPeer;
    s.content.Kind = "text";
    s.content.Text = text;
    s.summary = "剪贴板文本";
    s.displayID = display;
    std::string id;
    EXPECT_TRUE(drafts_->saveAs(
        s, [this] { return store_->Network(); }, &id));
    return id;
  }
  static std::vector<std::string> Phases(const displaySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& p : s.preparations) out.push_back(p.DisplayID + " " + p.Phase);
    return out;
  }
};

// Every phase, every way of naming the target, in display-ID order; rows of
// requests without a phase or no longer valid are left out.
TEST_F(SendDisplayTest, PreparationsShowEveryPhaseSorted) {
  std::array<sendSelection, 6> r;
  Register(r[0], kNamed, Display('e'), "正在建立传输");
  Register(r[1], kPeer, Display('a'), "正在建立传输");
  r[1].offer.Target = "Phone · …456789";
  Register(r[2], kAliased, Display('b'), "正在探测局域网");
  r[2].deadline = clock_.Monotonic() + 1s;  // the pending one, its time running out
  flow_.pending = &r[2];
  Register(r[3], kBare, Display('c'), "正在探测局域网");
  r[3].content.Kind = "files";
  r[3].content.Files = {"/data/a.txt", "/data/b.txt"};
  r[3].approved.resize(2);
  Register(r[4], kPeer, Display('d'), "");  // in its push: no row
  Register(r[5], kPeer, Display('f'), "正在建立传输");
  r[5].auth.Token = "older-token";  // made under other settings
  const std::string restoring = SaveDraft("draft text");
  const std::string other = SaveDraft("kept", Display('9'));
  flow_.restoring = restoring;

  auto shown = flow_.transferDisplay();
  std::vector<sendPreparation> want = {
      {Display('a'), "Phone · …456789", "剪贴板文本", "正在建立传输"},
      {Display('b'), "我的手机", "剪贴板文本", "正在探测局域网"},
      {Display('c'), "设备", "2 个文件 · a.txt", "正在探测局域网"},
      {Display('e'), "Pixel", "剪贴板文本", "正在建立传输"},
      {"draft_" + restoring, "设备 · 456789", "剪贴板文本", "正在核对未发送任务"},
  };
  EXPECT_EQ(shown.preparations, want);
  ASSERT_EQ(shown.unsent.size(), 1u) << "the draft being restored is never a card";
  EXPECT_EQ(shown.unsent[0].ID, other);
  EXPECT_FALSE(shown.waiting);

  clock_.Advance(1s);
  shown = flow_.transferDisplay();
  EXPECT_EQ(Phases(shown)[1], Display('b') + " 正在保存未发送任务");
  r[3].deadline = clock_.Monotonic();  // not pending: its own phase stays
  EXPECT_EQ(Phases(flow_.transferDisplay())[2], Display('c') + " 正在探测局域网");

  auto json = displayStateJson(shown);
  EXPECT_EQ(WriteJson(json["sendPreparations"][0]),
            R"({"DisplayID":")" + Display('a') +
                R"(","Target":"Phone · …456789","Summary":"剪贴板文本","Phase":"正在建立传输"})");
  EXPECT_TRUE(json["sendWait"].is_null());
  EXPECT_TRUE(json["displayBatches"].is_object());
  EXPECT_EQ(json["unsent"][0]["ID"], other);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sendWait", "sendPreparations", "displayBatches", "unsent"}));
}

// The waiting offer stands for its request's row; the page reads the offer
// by its field names, without the platform.
TEST_F(SendDisplayTest, TheWaitingOfferCoversItsRow) {
  sendSelection r;
  Register(r, kPeer, Display('a'), "正在探测局域网");
  flow_.pending = &r;
  r.offer = sendOffer{.ID = "7",
                      .DisplayID = Display('a'),
                      .Target = "Phone · …456789",
                      .Summary = "剪贴板文本",
                      .CanStore = true,
                      .WANMask = 4,
                      .Detail = "1 件 · 5 B",
                      .platform = "android"};
  auto shown = flow_.transferDisplay();
  EXPECT_TRUE(shown.preparations.empty());
  ASSERT_TRUE(shown.waiting);
  EXPECT_EQ(WriteJson(displayStateJson(shown)["sendWait"]),
            R"({"ID":"7","DisplayID":")" + Display('a') +
                R"(","Target":"Phone · …456789","Summary":"剪贴板文本","CanStore":true,)"
                R"("CanWAN":false,"Online":false,"Unknown":false,"WANMask":4,"Seconds":0,)"
                R"("Detail":"1 件 · 5 B"})");
}

// One row binds one batch; a routed request's row stays until its batch is
// bound and sending; a batch that is also received does not cover the row,
// and its binding lasts only while the request shows a phase.
TEST_F(SendDisplayTest, BatchesBoundToRows) {
  std::array<sendSelection, 3> r;
  Register(r[0], kPeer, Display('a'), "正在建立传输");
  Register(r[1], kPeer, Display('b'), "正在建立传输");
  Register(r[2], kPeer, "", "正在建立传输");
  const std::string b1 = "b_111111111111", b2 = "b_222222222222";

  flow_.bindDisplay(r[2], b1);  // no display ID
  flow_.bindDisplay(r[0], "");
  EXPECT_TRUE(flow_.displayBatches.empty());
  flow_.bindDisplay(r[0], b1);
  flow_.bindDisplay(r[0], b2);  // the row has its batch already
  flow_.bindDisplay(r[1], b1);  // the batch has its row already
  EXPECT_EQ(flow_.displayBatches, (std::map<std::string, std::string>{{b1, Display('a')}}));

  // Bound but without a task: the row shows, the binding waits.
  auto shown = flow_.transferDisplay();
  ASSERT_EQ(shown.preparations.size(), 2u);
  EXPECT_EQ(shown.preparations[0].DisplayID, Display('a'));
  EXPECT_TRUE(shown.displayBatches.empty());
  EXPECT_EQ(flow_.displayBatches.size(), 1u);

  auto sending = Sending(b1, 0, 100, 10);
  shown = flow_.transferDisplay();
  ASSERT_EQ(shown.preparations.size(), 1u) << "the batch's tasks took the row over";
  EXPECT_EQ(shown.preparations[0].DisplayID, Display('b'));
  EXPECT_EQ(shown.displayBatches, (std::map<std::string, std::string>{{b1, Display('a')}}));

  // The same batch received as well (a device sending to itself, a replay).
  auto receiving = registry_->BeginForPeer(b1, 1, 2, "g", "Phone", 50, false, kPeer, "pc-1");
  shown = flow_.transferDisplay();
  EXPECT_TRUE(shown.displayBatches.empty());
  ASSERT_EQ(shown.preparations.size(), 2u);
  EXPECT_EQ(flow_.displayBatches.size(), 1u) << "kept while the request shows a phase";
  r[0].displayPhase.clear();
  shown = flow_.transferDisplay();
  EXPECT_TRUE(flow_.displayBatches.empty());
  EXPECT_EQ(shown.preparations.size(), 1u);
}

// The draft being restored shows as its own row until its request shows a
// phase, and never as a card; a draft with a display ID keeps it.
TEST_F(SendDisplayTest, TheDraftBeingRestored) {
  const std::string id = SaveDraft("again", Display('c'));
  flow_.restoring = id;
  auto shown = flow_.transferDisplay();
  ASSERT_EQ(shown.preparations.size(), 1u);
  EXPECT_EQ(shown.preparations[0].DisplayID, Display('c'));
  EXPECT_EQ(shown.preparations[0].Phase, "正在核对未发送任务");
  EXPECT_TRUE(shown.unsent.empty());

  sendSelection r;
  Register(r, kPeer, Display('c'), "正在探测局域网");
  r.draftID = id;
  shown = flow_.transferDisplay();
  ASSERT_EQ(shown.preparations.size(), 1u);
  EXPECT_EQ(shown.preparations[0].Phase, "正在探测局域网");
  EXPECT_TRUE(shown.unsent.empty());

  flow_.restoring.clear();  // the restore is over: the card is back
  shown = flow_.transferDisplay();
  ASSERT_EQ(shown.unsent.size(), 1u);
  EXPECT_EQ(shown.unsent[0].DisplayID, Display('c'));
}

}  // namespace
}  // namespace murvane::app

// The pull key choosing its source, as a user meets it: the real murvane A
// under Xvfb, paired with a scripted phone P and a scripted desktop D that
// are online at the real murvane-relay and answer on their own LAN HTTPS
// servers. With no default the key opens the source picker; a remembered
// pick becomes the default; a second press, the phone's prompts, an old
// phone's refusal and nobody online each end as the user expects.
#include <gtest/gtest.h>

#include <atomic>

#include "phone_pull/pull_rig.h"

namespace murvane::e2e {
namespace {

using namespace pull_rig;

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetworkOrSkip);

constexpr const char* kPickTitle = "选择拉取来源";
constexpr const char* kTextWritten = "已将文本写入本机剪贴板";

class PullChoiceE2E : public PullRig {};

TEST_F(PullChoiceE2E, ThePickerRemembersThePhoneAndTheNextPressSkipsIt) {
  LaunchA(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    (void)c.Write(TextAnswer(*p_, a_.id, "picked from the phone 你好"));
  });
  d_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    (void)c.Write(TextAnswer(*d_, a_.id, "from the desktop"));
  });

  std::string picker;
  ASSERT_TRUE(PressUntil([&] { return !(picker = Window(kPickTitle, 200ms)).empty(); }))
      << a_.proc.Log();
  const int number = NumberOf(p_->id);
  ASSERT_GT(number, 0) << ReadFile(a_.proc.data() / "send-peers.json").value_or("");
  const size_t before = Balloons().size();
  Keys(picker, "Tab space ctrl+" + std::to_string(number));
  ASSERT_TRUE(AwaitBalloon(kTextWritten, before)) << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "picked from the phone 你好");
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 1U);
  EXPECT_EQ(d_->lan.Count(kClipboardPath), 0U);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto cfg = StoredConfig();
        return cfg.is_object() && cfg.value("default_pull_id", "") == p_->id &&
               cfg.value("pull_fingerprint", "") == p_->lan.Fingerprint();
      },
      10s))
      << StoredConfig().dump();
  EXPECT_TRUE(Window(kPickTitle, 500ms).empty());
  EXPECT_EQ(Balloons().size(), before + 1);
  size_t opened = 0, selected = 0;
  for (const auto& line : Trace()) {
    opened += line.find(" stage=picker result=start ") != std::string::npos;
    selected += line.find(" stage=picker result=selected ") != std::string::npos;
  }
  EXPECT_EQ(opened, 1U) << a_.proc.Log();
  EXPECT_EQ(selected, 1U) << a_.proc.Log();

  // The next press goes to P straight away.
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    (void)c.Write(TextAnswer(*p_, a_.id, "the second text"));
  });
  std::atomic<bool> pickerSeen{false};
  const size_t next = Balloons().size();
  Press();
  EXPECT_TRUE(Eventually(
      [&] {
        if (!WindowsOf("MurvanePicker").empty()) pickerSeen = true;
        return !BalloonsWith(kTextWritten, next).empty();
      },
      60s))
      << a_.proc.Log();
  EXPECT_FALSE(pickerSeen);
  EXPECT_EQ(x_.Clipboard(), "the second text");
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 2U);
  EXPECT_EQ(d_->lan.Count(kClipboardPath), 0U);
}

TEST_F(PullChoiceE2E, ASecondPressWhileAPullRunsIsToldToWait) {
  LaunchA(p_.get());
  ASSERT_FALSE(HasFatalFailure());
  oneShot asked, release;
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    asked.fire();
    (void)release.wait(30s);
    (void)c.Write(TextAnswer(*p_, a_.id, "after the wait"));
  });
  const size_t before = Balloons().size();
  ASSERT_TRUE(PressUntil([&] { return asked.f.wait_for(0s) == std::future_status::ready; }))
      << a_.proc.Log();
  Press();
  EXPECT_TRUE(AwaitBalloon("正在拉取剪贴板，请稍候", before, 20s)) << a_.proc.Log();
  release.fire();
  EXPECT_TRUE(AwaitBalloon(kTextWritten, before)) << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "after the wait");
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 1U);
}

// The phone's wait, seen from the key: a silent phone earns the "sent"
// balloon after a second; a phone that prompts at once shows its own text
// and never the "sent" one.
TEST_F(PullChoiceE2E, ThePromptBalloonsFollowThePhone) {
  LaunchA(p_.get());
  ASSERT_FALSE(HasFatalFailure());
  const std::string sent = "拉取请求已发出，请查看手机";
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    std::this_thread::sleep_for(2500ms);
    (void)c.Write(TextAnswer(*p_, a_.id, "a late answer"));
  });
  size_t before = Balloons().size();
  const auto pressed = std::chrono::steady_clock::now();
  bool early = false;
  ASSERT_TRUE(PressUntil([&] {
    // The balloons are read first, the time after: one seen before the
    // second was up surely came before it.
    const bool shown = !BalloonsWith(sent, before).empty();
    if (shown && std::chrono::steady_clock::now() < pressed + 1s) early = true;
    return !BalloonsWith(kTextWritten, before).empty();
  })) << a_.proc.Log();
  EXPECT_FALSE(early);
  auto all = Balloons();
  ASSERT_EQ(all.size(), before + 2) << a_.proc.Log();
  EXPECT_NE(all[before].args.find("'" + sent + "'"), std::string::npos) << all[before].args;
  EXPECT_NE(all[before + 1].args.find("'" + std::string(kTextWritten) + "'"), std::string::npos)
      << all[before + 1].args;
  EXPECT_EQ(x_.Clipboard(), "a late answer");

  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    (void)c.Write(Interim(p_->id, a_.id, "confirm"));
    std::this_thread::sleep_for(2500ms);
    (void)c.Write(TextAnswer(*p_, a_.id, "confirmed on the phone"));
  });
  before = Balloons().size();
  ASSERT_TRUE(Pull().find("请在手机弹窗中确认拉取") != std::string::npos) << a_.proc.Log();
  ASSERT_TRUE(AwaitBalloon(kTextWritten, before)) << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "confirmed on the phone");
  EXPECT_TRUE(BalloonsWith(sent, before).empty());
  EXPECT_EQ(Balloons().size(), before + 2);
}

TEST_F(PullChoiceE2E, AnOldPhoneIsNotAskedAgainWithinAMinute) {
  LaunchA(p_.get());
  ASSERT_FALSE(HasFatalFailure());
  Copy("kept on the clipboard");
  p_->lan.Handle(kClipboardPath, [&](const SeenRequest&, SourceConn& c) {
    (void)c.Write(RawAnswer(404, p_->Identity(a_.id), ""));
  });
  const std::string unsupported = "'当前版本不支持拉取，请升级来源设备'";
  const std::string first = Pull();
  EXPECT_NE(first.find(unsupported), std::string::npos) << first << "\n" << a_.proc.Log();
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 1U);
  const std::string again = Pull();
  EXPECT_NE(again.find(unsupported), std::string::npos) << again << "\n" << a_.proc.Log();
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 1U);
  EXPECT_EQ(x_.Clipboard(), "kept on the clipboard");
}

// Nobody online: the no-online notice, no balloon, and the trace's last
// step is the end of the selection.
TEST_F(PullChoiceE2E, NobodyOnlineShowsTheNoticeAndNoBalloon) {
  LaunchA(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  const std::string p = p_->id;
  const std::string d = d_->id;
  p_.reset();
  d_.reset();
  ASSERT_TRUE(Eventually([&] { return !relay_.ListsOnline(p) && !relay_.ListsOnline(d); }, 20s));
  const size_t before = Balloons().size();
  ASSERT_TRUE(PressUntil([&] { return !WindowsOf(kNoticeClass).empty(); }, 30s)) << a_.proc.Log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(BalloonsWith("无在线设备", before).empty());
  EXPECT_TRUE(WindowsOf("MurvanePicker").empty());
  const auto trace = Trace();
  ASSERT_FALSE(trace.empty()) << a_.proc.Log();
  EXPECT_NE(trace.back().find(" stage=selection result=ended "), std::string::npos)
      << trace.back() << "\n"
      << a_.proc.Log();
}

// P's LAN server gone (its pinned address answers nothing), P online at
// the relay: each pull asks the user first. Approval brings P's text
// through the relay once; Escape asks nothing of P; a copy made while the
// dialog is open wins over a later approval.
TEST_F(PullChoiceE2E, APullThroughTheRelayAsksTheUserEachTime) {
  a_.settings["routes"][p_->id]["address"] = "127.0.0.1:" + std::to_string(FreeFixedPort());
  LaunchA(p_.get());
  ASSERT_FALSE(HasFatalFailure());
  Copy("before the relay pull");
  relayAnswerer phone(*p_, relay_, "through the relay 你好");
  const std::string consentTitle = "Murvane · 通过公网拉取剪贴板？";
  // The confirm button's middle at 96 DPI.
  auto approve = [&](const std::string& id) {
    (void)sh(std::string(kXdotool) + " mousemove --window " + id + " 258 217 click 1");
  };

  std::string consent;
  size_t before = Balloons().size();
  ASSERT_TRUE(PressUntil([&] { return !(consent = Window(consentTitle, 200ms)).empty(); }))
      << a_.proc.Log();
  EXPECT_EQ(Size(consent), (std::pair<int, int>{372, 260}));
  EXPECT_EQ(phone.asked(), 0U);
  approve(consent);
  ASSERT_TRUE(AwaitBalloon(kTextWritten, before)) << a_.proc.Log();
  EXPECT_EQ(x_.Clipboard(), "through the relay 你好");
  EXPECT_EQ(phone.asked(), 1U);
  EXPECT_EQ(phone.answered(), (std::vector<int>{200}));
  EXPECT_EQ(Balloons().size(), before + 1);
  EXPECT_EQ(p_->lan.Count(kClipboardPath), 0U);

  // Escape: nothing asked, nothing said.
  Copy("kept after escape");
  before = Balloons().size();
  ASSERT_TRUE(PressUntil([&] { return !(consent = Window(consentTitle, 200ms)).empty(); }))
      << a_.proc.Log();
  Keys(consent, "Escape");
  EXPECT_TRUE(Eventually([&] { return Window(consentTitle, 200ms).empty(); }, 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Balloons().size(), before) << Balloons().back().args;
  EXPECT_EQ(phone.asked(), 1U);
  EXPECT_EQ(x_.Clipboard(), "kept after escape");

  // A copy while the dialog is open, then approval: the copy stays.
  before = Balloons().size();
  ASSERT_TRUE(PressUntil([&] { return !(consent = Window(consentTitle, 200ms)).empty(); }))
      << a_.proc.Log();
  Copy("copied while asked");
  approve(consent);
  EXPECT_TRUE(AwaitBalloon("本机剪贴板已有新内容，未覆盖", before, 20s)) << a_.proc.Log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(phone.asked(), 1U);
  EXPECT_EQ(x_.Clipboard(), "copied while asked");
  EXPECT_EQ(Balloons().size(), before + 1);
  // Each press stopped at the consent; one relay pull ran, to its end.
  size_t offered = 0, relayed = 0;
  for (const auto& line : TraceOf(p_->id)) {
    offered += line.find(" stage=relay result=consent_required ") != std::string::npos;
    relayed += line.find(" via=relay stage=write result=ok ") != std::string::npos;
  }
  EXPECT_EQ(offered, 3U) << a_.proc.Log();
  EXPECT_EQ(relayed, 1U) << a_.proc.Log();
}

}  // namespace
}  // namespace murvane::e2e
